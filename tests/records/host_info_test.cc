/*
 * Checks how a host description is read into HOST_INFO, with its nested coprocessor list and
 * OpenCL CPU platforms. Texts begin behind the <host_info> tag and go through a ScanText. Fields
 * are filled as their elements are met, so those read before an error keep their values.
 */
#include "records/host_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_codes.h"
#include "tests/records/scan_text.h"

namespace {

const char kOpenclCpuProp[] =
    "<opencl_cpu_prop><platform_vendor>Vendor %d</platform_vendor>"
    "<opencl_cpu_info><name>cpu</name><opencl_device_version>OpenCL 1.2</opencl_device_version>"
    "</opencl_cpu_info></opencl_cpu_prop>";

// Builds one platform element whose vendor carries n, so that tests can tell which platform landed
// in which slot. The text must stay under 512 bytes: snprintf would cut off the end tags.
std::string opencl_cpu_prop(int n) {
  char buf[512];
  snprintf(buf, sizeof(buf), kOpenclCpuProp, n);
  return buf;
}

TEST(HostInfo, NewRecordIsEmptyWithOneCpuEntry) {
  HOST_INFO h;
  EXPECT_EQ(0, h.p_ncpus);
  EXPECT_STREQ("", h.p_features);
  EXPECT_EQ(0, h.opencl_cpu_prop_count);
  // The coprocessor list of a new record is not empty; entry 0 stands for the CPU.
  ASSERT_EQ(1, h.coprocs.coproc_count);
  EXPECT_STREQ("CPU", h.coprocs.coprocs[0].type);
}

TEST(HostInfo, FieldsAreConvertedAsTheyAreRead) {
  HOST_INFO h;
  ScanText in(
      "<p_fpops>-3e9</p_fpops><p_iops>-2</p_iops><p_membw>5</p_membw>"
      "<p_features>FPU VME SSE2 VMX</p_features>"
      "<p_vm_extensions_disabled/>"
      "<os_name>Linux &amp; more</os_name>"
      "<product_name>Box</product_name><mac_address>00:11</mac_address>"
      "<p_ncpus>4</p_ncpus></host_info><after/>");
  ASSERT_EQ(0, h.parse(in.scanner));
  // Negative benchmark figures lose their sign: -3e9 is stored as 3e9 and -2 as 2.
  EXPECT_EQ(3e9, h.p_fpops);
  EXPECT_EQ(2, h.p_iops);
  EXPECT_EQ(5, h.p_membw);
  EXPECT_STREQ("fpu vme sse2 vmx", h.p_features);
  EXPECT_TRUE(h.p_vm_extensions_disabled);
  EXPECT_STREQ("Linux & more", h.os_name);
  EXPECT_EQ(4, h.p_ncpus);
  EXPECT_EQ("after/", in.next()) << "parse stops right after </host_info>";
}

TEST(HostInfo, UnknownElementsAreReadThroughItemByItem) {
  HOST_INFO h;
  // Unlike GLOBAL_PREFS, this parser does not skip an unknown element as a block. It passes over
  // the unknown tags one by one, so known fields are picked up at whatever depth they stand, here
  // one and two levels down.
  ScanText in(
      "<extra><p_ncpus>6</p_ncpus><deep><os_version>6.1</os_version></deep></extra>"
      "</host_info>");
  ASSERT_EQ(0, h.parse(in.scanner));
  EXPECT_EQ(6, h.p_ncpus) << "a field nested in an unknown element is still taken";
  EXPECT_STREQ("6.1", h.os_version);
}

TEST(HostInfo, ValueTooLongForItsFieldIsCutAndParsingGoesOn) {
  HOST_INFO h;
  // One character more than host_cpid can hold beside its terminating NUL. The rest of the value
  // has to be consumed as well, or p_ncpus behind it would not be found.
  ScanText in("<host_cpid>" + std::string(64, 'c') +
              "</host_cpid><p_ncpus>2</p_ncpus>"
              "<p_model>" +
              std::string(3000, 'm') + "</p_model></host_info>");
  ASSERT_EQ(0, h.parse(in.scanner));
  EXPECT_EQ(std::string(63, 'c'), h.host_cpid) << "63 characters fit";
  EXPECT_EQ(2, h.p_ncpus);
  EXPECT_EQ(std::string(255, 'm'), h.p_model);
}

TEST(HostInfo, AtMostFourOpenclCpuPlatformsAreKept) {
  HOST_INFO h;
  std::string body;
  for (int i = 1; i <= 5; ++i) body += opencl_cpu_prop(i);
  ScanText in(body + "<p_ncpus>3</p_ncpus></host_info>");
  ASSERT_EQ(0, h.parse(in.scanner));
  ASSERT_EQ(4, h.opencl_cpu_prop_count);
  EXPECT_STREQ("Vendor 4", h.opencl_cpu_prop[3].platform_vendor);
  EXPECT_EQ(102, h.opencl_cpu_prop[3].opencl_prop.opencl_device_version_int);
  EXPECT_EQ(3, h.p_ncpus) << "the fifth is read and dropped";
}

TEST(HostInfo, PlatformWithoutVendorIsNotCounted) {
  HOST_INFO h;
  // A platform with no vendor does not fail the host record. It is left out of the count, and the
  // next good one takes slot 0.
  ScanText in(
      "<opencl_cpu_prop><opencl_cpu_info><name>x</name></opencl_cpu_info></opencl_cpu_prop>" +
      opencl_cpu_prop(1) + "</host_info>");
  ASSERT_EQ(0, h.parse(in.scanner));
  ASSERT_EQ(1, h.opencl_cpu_prop_count);
  EXPECT_STREQ("Vendor 1", h.opencl_cpu_prop[0].platform_vendor);
  EXPECT_STREQ("cpu", h.opencl_cpu_prop[0].opencl_prop.name) << "nothing left of the failed one";
}

TEST(HostInfo, InputEndingEarlyFailsAndKeepsWhatWasRead) {
  HOST_INFO h;
  // The input ends two levels down, inside a coprocessor entry, and the error must travel up
  // through the list to the host parser.
  ScanText in("<p_ncpus>8</p_ncpus><coprocs><coproc_cuda><count>1</count>");
  EXPECT_EQ(ERR_XML_PARSE, h.parse(in.scanner));
  EXPECT_EQ(8, h.p_ncpus);
}

TEST(HostInfo, ClearLeavesTheCoprocessorsAlone) {
  HOST_INFO h;
  ScanText in("<coprocs><coproc_ati><count>2</count></coproc_ati></coprocs>" + opencl_cpu_prop(1) +
              "<p_ncpus>2</p_ncpus></host_info>");
  ASSERT_EQ(0, h.parse(in.scanner));
  // Reading <coprocs> had replaced the initial CPU entry, so the count is 1 and not 2. clear()
  // neither empties that list nor brings the CPU entry back.
  h.clear();
  EXPECT_EQ(0, h.p_ncpus);
  EXPECT_EQ(0, h.opencl_cpu_prop_count);
  ASSERT_EQ(1, h.coprocs.coproc_count);
  EXPECT_STREQ("ATI", h.coprocs.coprocs[0].type);
}

}  // namespace
