/*
 * Checks how coprocessor entries and OpenCL device properties are read from XML. A test wraps its
 * text in a ScanText, whose scanner stands just behind the record's start tag, so the text has to
 * bring the matching end tag unless a cut-off input is the point. The return code is checked
 * first, then the fields. COPROCS::parse reads a whole list, while COPROC's parse functions and
 * OPENCL_DEVICE::parse are also called directly on one element.
 */
#include "records/coprocs.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_codes.h"
#include "records/opencl_device.h"
#include "tests/records/scan_text.h"

namespace {

TEST(Coprocs, AtMostEightEntriesAreStored) {
  std::string body;
  for (int i = 1; i <= 9; ++i)
    body += "<coproc_cuda><count>" + std::to_string(i) + "</count></coproc_cuda>";
  // Nine entries are offered with counts 1 to 9. Finding 8 in the last slot shows that the first
  // eight are kept in order, and finding next/ shows that the ninth was still read through to
  // </coprocs>.
  COPROCS c;
  ScanText in(body + "</coprocs><next/>");
  ASSERT_EQ(0, c.parse(in.scanner));
  ASSERT_EQ(8, c.coproc_count);
  EXPECT_EQ(8, c.coprocs[7].count);
  EXPECT_STREQ("NVIDIA", c.coprocs[7].type);
  EXPECT_EQ("next/", in.next());
}

TEST(Coprocs, GenericEntryNeedsAType) {
  COPROCS c;
  // The first entry has no type: it is reported and dropped, yet the list still parses with 0 and
  // the second entry takes index 0. The double space in "0 2  5" must not produce an extra number.
  ScanText in(
      "<coproc><count>2</count></coproc>"
      "<coproc><type>miner</type><count>3</count><device_nums>0 2  5</device_nums></coproc>"
      "</coprocs>");
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, c.parse(in.scanner));
  EXPECT_EQ("failed to parse <coproc>: -112\n", testing::internal::GetCapturedStderr());
  ASSERT_EQ(1, c.coproc_count);
  EXPECT_STREQ("miner", c.coprocs[0].type);
  EXPECT_EQ(3, c.coprocs[0].count);
  ASSERT_EQ(3, c.coprocs[0].device_num_count);
  EXPECT_EQ(5, c.coprocs[0].device_nums[2]);
}

TEST(Coprocs, DeviceNumbersStopAtSixtyFour) {
  std::string nums;
  // Values equal their positions, so 63 at index 63 means that the first 64 were kept and 64 to 69
  // were dropped without failing the parse.
  for (int i = 0; i < 70; ++i) nums += std::to_string(i) + " ";
  COPROC c;
  ScanText in("<type>x</type><device_nums>" + nums + "</device_nums></coproc>");
  ASSERT_EQ(0, c.parse(in.scanner));
  EXPECT_EQ(64, c.device_num_count);
  EXPECT_EQ(63, c.device_nums[63]);
}

TEST(Coprocs, NvidiaEntryDerivesWhatWasNotGiven) {
  COPROC c;
  ScanText in(
      "<count>2</count><maxThreadsDim>1024 1024 64</maxThreadsDim><maxGridSize>7</maxGridSize>"
      "<totalGlobalMem>4e9</totalGlobalMem><major>6</major><minor>1</minor>"
      "<clockRate>1500000</clockRate><multiProcessorCount>10</multiProcessorCount>"
      "<pci_info><bus_id>3</bus_id><device_id>1</device_id><domain_id>0</domain_id></pci_info>"
      "<coproc_opencl><name>gtx</name><opencl_device_version>OpenCL 1.2 "
      "CUDA</opencl_device_version>"
      "</coproc_opencl></coproc_cuda>");
  ASSERT_EQ(0, c.parse_cuda(in.scanner));
  EXPECT_STREQ("NVIDIA", c.type);
  EXPECT_EQ(1024, c.nvidia.maxThreadsDim[0]);
  EXPECT_EQ(1024, c.nvidia.maxThreadsDim[1]);
  EXPECT_EQ(64, c.nvidia.maxThreadsDim[2]);
  // One number was given for a field of several, so the first element gets 7 and the next stays 0.
  EXPECT_EQ(7, c.nvidia.maxGridSize[0]);
  EXPECT_EQ(0, c.nvidia.maxGridSize[1]);
  EXPECT_EQ(4e9, c.available_ram) << "available RAM from totalGlobalMem";
  // The input has no delay, and the field then holds -1 rather than 0.
  EXPECT_EQ(-1, c.estimated_delay);
  // The sign alone is tested, so the estimate's formula can be tuned without touching this test.
  EXPECT_GT(c.peak_flops, 0) << "estimated from cores and clock";
  ASSERT_EQ(1, c.pci_info_count);
  EXPECT_EQ(3, c.pci_infos[0].bus_id);
  EXPECT_EQ(1, c.pci_infos[0].device_id);
  EXPECT_STREQ("gtx", c.opencl_prop.name);
  // The number is major * 100 + minor: 1.2 gives 102. The text has no revision in parentheses,
  // hence the 0 below.
  EXPECT_EQ(102, c.opencl_prop.opencl_device_version_int);
  EXPECT_EQ(0, c.opencl_prop.opencl_device_revision);
}

TEST(Coprocs, PciEntriesStopAtSixtyFour) {
  std::string body;
  for (int i = 0; i < 66; ++i)
    body += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
  COPROC c;
  // The count comes after all 66 PCI entries, so reading it proves that the two surplus ones were
  // consumed cleanly.
  ScanText in(body + "<count>1</count></coproc_cuda>");
  ASSERT_EQ(0, c.parse_cuda(in.scanner));
  EXPECT_EQ(64, c.pci_info_count);
  EXPECT_EQ(63, c.pci_infos[63].bus_id);
  EXPECT_EQ(1, c.count);
}

TEST(Coprocs, AtiAndIntelEntries) {
  COPROC ati;
  ScanText a(
      "<CALVersion>1.4.1720</CALVersion><localRAM>512</localRAM><doublePrecision>2</"
      "doublePrecision>"
      "<peak_flops>1e12</peak_flops><have_cal>1</have_cal></coproc_ati>");
  ASSERT_EQ(0, ati.parse_ati(a.scanner));
  EXPECT_STREQ("ATI", ati.type);
  // The three parts are packed as 1 * 10000000 + 4 * 10000 + 1720.
  EXPECT_EQ(10041720, ati.ati.cal_version_int);
  // localRAM is in megabytes and available_ram in bytes.
  EXPECT_EQ(512 * 1048576.0, ati.available_ram);
  EXPECT_TRUE(ati.ati.doublePrecision);
  EXPECT_TRUE(ati.have_cal);
  EXPECT_EQ(1e12, ati.peak_flops) << "a given figure is kept";

  COPROC bad_cal;
  // With two parts instead of three the packed version stays 0, but the entry itself is still
  // accepted.
  ScanText b("<CALVersion>1.4</CALVersion></coproc_ati>");
  ASSERT_EQ(0, bad_cal.parse_ati(b.scanner));
  EXPECT_EQ(0, bad_cal.ati.cal_version_int);

  COPROC intel;
  ScanText i(
      "<name>HD 4600</name><version>10.18</version>"
      "<coproc_opencl><global_mem_size>1073741824</global_mem_size></coproc_opencl>"
      "</coproc_intel_gpu>");
  ASSERT_EQ(0, intel.parse_intel_gpu(i.scanner));
  EXPECT_STREQ("intel_gpu", intel.type);
  EXPECT_STREQ("HD 4600", intel.intel_gpu.name);
  EXPECT_STREQ("10.18", intel.intel_gpu.version);
  // An Intel entry takes its available RAM from the nested OpenCL block.
  EXPECT_EQ(1073741824.0, intel.available_ram);
}

TEST(Coprocs, EntryCutShortIsDiscarded) {
  COPROCS c;
  // The text stops inside the nested OpenCL block. The error has to come up through the entry to
  // the list, and the half-read entry must not be counted.
  ScanText in("<coproc_ati><count>1</count><coproc_opencl><name>x</name>");
  EXPECT_EQ(ERR_XML_PARSE, c.parse(in.scanner));
  EXPECT_EQ(0, c.coproc_count);
}

TEST(OpenclDevice, VersionAndRevisionAreDerived) {
  struct Case {
    const char* version;
    int version_int;
    int revision;
  };
  // The revision is the parenthesised number times 100: 1445.5 gives 144550. In the second case
  // "(build 7)" is passed over and 12.25 gives 1225. The rows with -5 hold text that yields no
  // version, including a major number too large for an int.
  const Case cases[] = {
      {"OpenCL 1.2 AMD-APP (1445.5)", 102, 144550},
      {"OpenCL 2.0 (build 7) (12.25)", 200, 1225},
      {"OpenCL 3.0 CUDA", 300, 0},
      {"OpenCL x.y (abc)", -5, 0},  // not a version: the old value stays
      {"OpenCL 99999999999.1", -5, 0},
      {"", -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    OPENCL_DEVICE d;
    // Preset to a value that no version text gives, so a field left alone can be told from one set
    // to 0.
    d.opencl_device_version_int = -5;
    ScanText in(std::string("<opencl_device_version>") + c.version +
                "</opencl_device_version></coproc_opencl>");
    ASSERT_EQ(0, d.parse(in.scanner, "/coproc_opencl"));
    EXPECT_EQ(c.version_int, d.opencl_device_version_int);
    EXPECT_EQ(c.revision, d.opencl_device_revision);
  }
}

TEST(OpenclDevice, ReadsItsFieldsUpToTheGivenEndTag) {
  OPENCL_DEVICE d;
  ScanText in(
      "<vendor_id>0x10de</vendor_id><global_mem_size>17179869184</global_mem_size>"
      "<max_compute_units>16</max_compute_units><opencl_driver_version>" +
      std::string(40, 'v') + "</opencl_driver_version></opencl_cpu_info><after/>");
  ASSERT_EQ(0, d.parse(in.scanner, "/opencl_cpu_info"));
  EXPECT_EQ(0x10deULL, d.vendor_id);
  // 2 to the power of 34, which would be lost in a 32-bit field.
  EXPECT_EQ(17179869184ULL, d.global_mem_size);
  EXPECT_EQ(16, d.max_compute_units);
  EXPECT_EQ(std::string(31, 'v'), d.opencl_driver_version) << "31 characters at most";
  EXPECT_EQ("after/", in.next());
  ScanText cut("<name>x</name>");
  EXPECT_EQ(ERR_XML_PARSE, d.parse(cut.scanner, "/opencl_cpu_info"));
}

}  // namespace
