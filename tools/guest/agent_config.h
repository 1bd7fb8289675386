// What the guest agent does, read from the text the host puts on the floppy
// mailbox: the words of a <guest_agent> element, so that they can stand in a
// message of their own or inside the init data's project preferences. The
// agent runs inside the test guest; its tests run on the host.
#pragma once

#include <string>
#include <vector>

// How the agent ends once its run time is over.
enum class AGENT_END { POWER_OFF, EXIT_CODE };

struct AGENT_CONFIG {
  double run_seconds = 0;  // 0: run until the host powers the VM off
  AGENT_END end = AGENT_END::POWER_OFF;
  int exit_code = 0;          // with EXIT_CODE: the value written to the debug-exit port
  std::string fraction_file;  // file in the share that gets the fraction done
  std::string trickle_file;   // trickle trigger file written into the share
  double trickle_after = 3;   // seconds after the instructions arrived
  std::string trickle_text = "trickle from the guest\n";
  bool busy = false;        // keep one CPU busy between heartbeats
  bool hold_share = false;  // mount the share and keep it mounted (blocks snapshots)
  bool guest_job = false;   // hand over to the sample guest job (tools/guest/guest-job.sh)
  bool network = false;     // bring the network up and serve a page on port 80
  std::vector<std::string> fetches;  // "ADDRESS:PORT" of HTTP servers to ask for their page
  double fetch_every = 0;            // seconds between rounds of the fetches; 0: one round
};

// Reads the words "key=value" (separated by blanks, line breaks or ';') of
// the first <guest_agent>...</guest_agent> in text into config. Keys: run,
// end (poweroff or exit:N), fraction, trickle, trickle_after, busy,
// hold_share, guest_job and network (0 or 1), and fetch (an IPv4 address and
// a port, "10.0.2.2:8080"; each fetch word adds one) and fetch_every.
// File names must be plain names (no '/', not "." or ".."). False, with the
// offending word in error, when a word is not understood; config then holds
// what the words before it said. No element: true, config unchanged.
bool parse_agent_config(const std::string& text, AGENT_CONFIG& config, std::string& error);
