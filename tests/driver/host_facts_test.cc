/*
 * Checks the functions that pick facts about the host out of text: processor flags, loaded KVM
 * vendor modules and the name of a user id. The input is given as literal strings, so the results
 * do not depend on the machine the tests run on.
 */
#include "driver/host_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HostFacts, CpuFlagsComeFromTheFirstFlagsLine) {
  const std::string two_processors =
      "processor\t: 0\nmodel name\t: Some CPU\nflags\t\t: fpu vme vmx hypervisor\n\n"
      "processor\t: 1\nflags\t\t: fpu svm\n";
  EXPECT_EQ("fpu vme vmx hypervisor", cpu_flags(two_processors));
  EXPECT_EQ("", cpu_flags("processor\t: 0\nFeatures\t: fp asimd\n"));  // no x86 flags line
  EXPECT_EQ("", cpu_flags(""));
  EXPECT_TRUE(has_cpu_flag("fpu vmx hypervisor", "vmx"));
  EXPECT_TRUE(has_cpu_flag("fpu vmx hypervisor", "hypervisor"));
  EXPECT_FALSE(has_cpu_flag("fpu vmxx svm_lock", "vmx"));  // words, not parts of words
  EXPECT_FALSE(has_cpu_flag("fpu svm_lock", "svm"));
}

TEST(HostFacts, KvmModulesAreTheLoadedVendorModules) {
  const std::string modules =
      "kvm_intel 401408 0 - Live 0x0000000000000000\n"
      "kvm 1146880 1 kvm_intel, Live 0x0000000000000000\n"
      "vboxdrv 696320 0 - Live 0x0000000000000000 (OE)\n";
  // The kvm line names kvm_intel again, as its user, so only the first word of a line may count;
  // kvm itself is no vendor module.
  EXPECT_EQ(std::vector<std::string>{"kvm_intel"}, loaded_kvm_modules(modules));
  EXPECT_EQ(std::vector<std::string>{"kvm_amd"}, loaded_kvm_modules("kvm_amd 1 0 - Live 0x0\n"));
  EXPECT_TRUE(loaded_kvm_modules("vboxdrv 1 0 - Live 0x0\nkvm 1 0 - Live 0x0\n").empty());
}

TEST(HostFacts, UserNameComesFromThePasswordFile) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment\n"
      "broken line\n"
      "zorva:x:1000:1000::/var/lib/zorva:/usr/sbin/nologin\n"
      "alice:x:10000:10000::/home/alice:/bin/sh\n";
  EXPECT_EQ("root", user_name(0, passwd));
  EXPECT_EQ("zorva", user_name(1000, passwd));  // the uid field, not a prefix of another
  // 100 begins both 1000 and 10000 but equals neither, so the fallback text with the number comes
  // back.
  EXPECT_EQ("uid 100", user_name(100, passwd));
  EXPECT_EQ("uid 1000", user_name(1000, ""));
}

}  // namespace
