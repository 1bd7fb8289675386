// What the task tells the guest and the client once its VM is online: the
// init data on the floppy in both forms, the web graphics URL of the port
// forward, and the remote desktop address. Each run is quit after a few
// seconds, which keeps the VM and its files for a look afterwards.
#include <gtest/gtest.h>

#include <cstdio>

#include "floppy/floppy_io.h"
#include "tests/e2e/driver/task_run.h"

namespace {

const char* const kResultName = "Theory_2743-1149327-251_0_1";

TaskResult run_and_quit(TaskSlot& slot, const std::string& job, const std::string& scenario = "") {
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.job = job_xml(job);
  setup.scenario = scenario;
  setup.client = {"--at", "4", "quit"};
  return slot.run(setup);
}

// The guest's side of the floppy channel.
std::string floppy_text(const std::string& image) {
  FloppyIO guest(image.c_str(), F_GUESTSIDE | F_NOCREATE | F_NOZERO);
  return guest.receive();
}

// Port numbers in "...localhost:<port>..." texts.
int port_after(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + marker.size());
}

TEST(DriverAnnouncements, FloppyCarriesTheInitDataWithoutProxyPasswords) {
  TaskSlot slot;
  TaskResult r = run_and_quit(slot, "<job_duration>60</job_duration><enable_floppyio/>");
  ASSERT_EQ(r.status, 0) << r.dump();
  ASSERT_TRUE(slot.exists("vm_floppy_2.img")) << r.dump();  // the client's slot number
  std::string text = floppy_text(slot.slot() + "/vm_floppy_2.img");
  std::string init_data = slot.read("init_data.xml");

  EXPECT_NE(text.find("<result_name>Theory_2743-1149327-251_0_1</result_name>"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("not-a-real-p&amp;ssword"), std::string::npos);
  EXPECT_NE(init_data.find("not-a-real-p&amp;ssword"), std::string::npos);
  EXPECT_NE(text.find("<http_user_passwd></http_user_passwd>"), std::string::npos);
  // Apart from the blanked password the guest sees the client's file as it is.
  EXPECT_EQ(text.size(), init_data.size() - strlen("not-a-real-p&amp;ssword"));
}

TEST(DriverAnnouncements, FloppyCarriesKeyValueLinesInThePlixForm) {
  TaskSlot slot;
  TaskResult r = run_and_quit(
      slot, "<job_duration>60</job_duration><enable_floppyio/><enable_plix_dataformat/>");
  ASSERT_EQ(r.status, 0) << r.dump();
  char credits[128];
  snprintf(credits, sizeof credits,
           "ZORVA_USER_TOTAL_CREDIT=%.17g\nZORVA_HOST_TOTAL_CREDIT=%.17g\n", 123456.789, 98765.43);
  EXPECT_EQ(floppy_text(slot.slot() + "/vm_floppy_2.img"),
            std::string("ZORVA_USERNAME=Jan & Lotte de Vries\n"
                        "ZORVA_AUTHENTICATOR=5b1f0c2e9a7d44e18f3c6a0b2d9e7f41\n"
                        "ZORVA_USERID=482113\n"
                        "ZORVA_HOSTID=9921455\n") +
                credits);
}

// The web graphics URL names the host port that forwards to the job's guest
// port: one chosen by VM creation, or the job's own rule for that guest port.
// The chosen port is saved for the next run.
TEST(DriverAnnouncements, WebGraphicsUrlNamesTheForwardedHostPort) {
  struct Case {
    const char* what;
    const char* job;
    int host_port;  // 0: chosen at creation
  } cases[] = {
      {"port chosen at creation", "<pf_guest_port>80</pf_guest_port>", 0},
      {"the job's own rule",
       "<pf_guest_port>80</pf_guest_port><port_forward><host_port>47123</host_port>"
       "<guest_port>80</guest_port></port_forward>",
       47123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    TaskResult r =
        run_and_quit(slot, std::string("<job_duration>60</job_duration><enable_network/>") + c.job);
    ASSERT_EQ(r.status, 0) << r.dump();
    auto urls = r.records_with({"graphics_info", "web_graphics_url"});
    ASSERT_EQ(urls.size(), 1u) << r.dump();
    int port = port_after(json_field(urls[0], "text"), "http://localhost:");
    if (c.host_port) {
      EXPECT_EQ(port, c.host_port);
    } else {
      EXPECT_GT(port, 0);
      // The creation's rule forwards that port, on the loopback address only.
      bool forwarded = false;
      for (const auto& call : r.calls)
        forwarded = forwarded ||
                    (call.find("--natpf1") != std::string::npos &&
                     call.find("127.0.0.1," + std::to_string(port) + ",,80") != std::string::npos);
      EXPECT_TRUE(forwarded) << r.dump();
      int saved = -1;
      EXPECT_EQ(sscanf(slot.read("vbox_checkpoint.txt").c_str(), "%*f %*f %d", &saved), 1);
      EXPECT_EQ(saved, port);
    }
    EXPECT_TRUE(r.has_call("modifyvm " + vm_name_for(kResultName) + " --cableconnected1 on") ||
                r.has_call("controlvm " + vm_name_for(kResultName) + " setlinkstate1 on"))
        << r.dump();
  }
}

// The remote desktop listens on the loopback address only; its port goes to
// vbox_remote_desktop.xml and to the client.
TEST(DriverAnnouncements, RemoteDesktopAddressIsAnnouncedAndRecorded) {
  TaskSlot slot;
  TaskResult r = run_and_quit(slot, "<job_duration>60</job_duration><enable_remotedesktop/>",
                              "[host]\nextpack = oracle\n");
  ASSERT_EQ(r.status, 0) << r.dump();
  auto addresses = r.records_with({"graphics_info", "remote_desktop_addr"});
  ASSERT_EQ(addresses.size(), 1u) << r.dump();
  int port = port_after(json_field(addresses[0], "text"), "localhost:");
  ASSERT_GT(port, 0);
  EXPECT_EQ(slot.read("vbox_remote_desktop.xml"), "<remote_desktop>\n  <host_port>" +
                                                      std::to_string(port) +
                                                      "</host_port>\n</remote_desktop>\n");
  bool listening = false;
  for (const auto& call : r.calls)
    listening = listening || (call.find("--vrdeaddress 127.0.0.1") != std::string::npos &&
                              call.find("--vrdeport " + std::to_string(port)) != std::string::npos);
  EXPECT_TRUE(listening) << r.dump();
  int saved = -1;
  EXPECT_EQ(sscanf(slot.read("vbox_checkpoint.txt").c_str(), "%*f %*f %*d %d", &saved), 1);
  EXPECT_EQ(saved, port);
}

}  // namespace
