/*
 * Holds error_text, describe_code and error_code_name to a table of codes and texts kept apart
 * from the library's own. The table drives two checks: that each code gives its exact text, and
 * that each has a name as well. Further tests take codes outside the table, which must fall back
 * to their number, and run that fallback on several threads at once, where a shared text could be
 * overwritten. The tests do not depend on each other or on their order.
 */
#include "lib/error_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "lib/error_codes.h"

namespace {

// A code and the text expected for it. The text is what error_text gives, except in the
// describe_code test, where it is the number with the name in parentheses.
struct Case {
  int code;
  const char* text;
};

// Every code the client knows and its text, typed in independently of the
// table in the library (odd spellings included).
const Case kKnown[] = {
    {0, "Success"},
    {-100, "select() failed"},
    {-101, "malloc() failed"},
    {-102, "read() failed"},
    {-103, "write() failed"},
    {-104, "fread() failed"},
    {-105, "fwrite() failed"},
    {-106, "system I/O error"},
    {-107, "connect() failed"},
    {-108, "fopen() failed"},
    {-109, "rename() failed"},
    {-110, "unlink() failed"},
    {-111, "opendir() failed"},
    {-112, "unexpected XML tag or syntax"},
    {-113, "can't resolve hostname"},
    {-114, "file download timed out"},
    {-115, "file upload timed out"},
    {-116, "unexpected null pointer"},
    {-117, "unexpected negative value"},
    {-118, "buffer overflow"},
    {-119, "md5 checksum failed for file"},
    {-120, "RSA key check failed for file"},
    {-121, "open() failed"},
    {-122, "dup() failed"},
    {-123, "no signature"},
    {-124, "thread failure"},
    {-125, "caught signal"},
    {-126, "bad file format"},
    {-127, "transient upload error"},
    {-128, "permanent upload error"},
    {-129, "user preferences say can't start work"},
    {-130, "already attached to project"},
    {-131, "file size too big"},
    {-132, "getrusage() failed"},
    {-133, "benchmark failed"},
    {-134, "hex format key data bad"},
    {-136, "no database rows found in lookup/enumerate"},
    {-137, "database lookup not unique"},
    {-138, "can't connect to database"},
    {-139, "gets()/fgets() failedj"},
    {-140, "scanf()/fscanf() failed"},
    {-143, "readdir() failed"},
    {-144, "shmget() failed"},
    {-145, "shmctl() failed"},
    {-146, "shmat() failed"},
    {-147, "fork() failed"},
    {-148, "exec() failed"},
    {-149, "process didn't exit"},
    {-150, "system call not implemented"},
    {-151, "gethostname() failed"},
    {-152, "netopen() failed"},
    {-153, "socket() failed"},
    {-154, "fcntl() failed"},
    {-155, "authentication error"},
    {-156, "scheduler shared memory contents bad"},
    {-157, "async select() failed"},
    {-158, "bad result state"},
    {-159, "can't init database"},
    {-160, "state files have redundant entries"},
    {-161, "not found"},
    {-162, "no exit status in scheduler request"},
    {-163, "file missing"},
    {-164, "kill() or TerminateProcess() failed"},
    {-165, "semget() failed"},
    {-166, "semctl() failed"},
    {-167, "semop() failed"},
    {-168, "ftok() failed"},
    {-169, "SOCKS: unknown error"},
    {-170, "SOCKS: request failed"},
    {-171, "SOCKS: bad user password"},
    {-172, "SOCKS: unknown server version"},
    {-173, "SOCKS: unsupported"},
    {-174, "SOCKS: can't reach host"},
    {-175, "SOCKS: connection refused"},
    {-176, "timer init"},
    {-178, "invalid parameter"},
    {-179, "signal op"},
    {-180, "bind() failed"},
    {-181, "listen() failed"},
    {-182, "timeout"},
    {-183, "project down"},
    {-184, "transient HTTP error"},
    {-185, "result start failed"},
    {-186, "result download failed"},
    {-187, "result upload failed"},
    {-189, "invalid URL"},
    {-190, "bad major version"},
    {-191, "no option"},
    {-192, "mkdir() failed"},
    {-193, "invalid event"},
    {-194, "already running"},
    {-195, "no app version"},
    {-196, "user already did result for this workunit"},
    {-197, "result aborted via GUI"},
    {-198, "insufficient resources"},
    {-199, "retry"},
    {-200, "wrong size"},
    {-201, "user permission"},
    {-202, "can't get shared mem segment name"},
    {-203, "no available network connection"},
    {-204, "operation in progress"},
    {-205, "bad email address"},
    {-206, "bad password"},
    {-208, "account creation disabled"},
    {-209, "Couldn't start master page download"},
    {-210, "Couldn't download master page"},
    {-211, "Couldn't parse master page"},
    {-212, "Invalid account key"},
    {-213, "Couldn't write account file"},
    {-216, "fflush() failed"},
    {-217, "fsync() failed"},
    {-218, "truncate() failed"},
    {-222, "getgrnam() failed"},
    {-223, "chown() failed"},
    {-224, "permanent HTTP error"},
    {-225, "file name is empty or has '..'"},
    {-226, "application exited too many times"},
    {-227, "rmdir() failed"},
    {-229, "symlink() failed"},
    {-230, "DB connection lost during enumeration"},
    {-231, "encryption error"},
    {-232, "job was aborted on client exit"},
    {-235, "a /proc entry was not parsed correctly"},
    {-237, "pipe() failed"},
    {404, "HTTP file not found"},
    {407, "HTTP proxy authentication failure"},
    {416, "HTTP range request error"},
    {500, "HTTP internal server error"},
    {501, "HTTP not implemented"},
    {502, "HTTP bad gateway"},
    {503, "HTTP service unavailable"},
    {504, "HTTP gateway timeout"},
};

TEST(ErrorText, EveryKnownCodeHasItsExactText) {
  // Pins the number of rows, so that a row lost from the table fails here instead of quietly
  // leaving its code untested. A code added to the table needs this number raised too.
  EXPECT_EQ(132u, sizeof kKnown / sizeof kKnown[0]);
  for (const Case& c : kKnown) {
    EXPECT_STREQ(c.text, error_text(c.code)) << "code " << c.code;
  }
}

TEST(ErrorText, NamedConstantsCarryTheirNumbers) {
  EXPECT_EQ(-112, ERR_XML_PARSE);
  // The other constants are pinned through their texts: if ERR_GETS stopped being -139, error_text
  // would return another text, since no other row has this one.
  EXPECT_STREQ("unexpected XML tag or syntax", error_text(ERR_XML_PARSE));
  EXPECT_STREQ("gets()/fgets() failedj", error_text(ERR_GETS));
  EXPECT_STREQ("HTTP gateway timeout", error_text(ERR_HTTP_GATEWAY_TIMEOUT));
}

TEST(ErrorText, OtherCodesAreShownByNumber) {
  // Mostly codes beside known ones: -141 lies in the gap between -140 and -143, -99 and -238 lie
  // just outside the negative range, and 405 lies between 404 and 407. The smallest int is written
  // as a subtraction because 2147483648 does not fit in an int before the minus applies. Its text
  // is the longest an int can give, 17 characters and the NUL.
  const Case others[] = {
      {-141, "Error -141"},
      {7, "Error 7"},
      {-1, "Error -1"},
      {-99, "Error -99"},
      {-238, "Error -238"},
      {405, "Error 405"},
      {-2147483647 - 1, "Error -2147483648"},
  };
  for (const Case& c : others) EXPECT_STREQ(c.text, error_text(c.code));
}

TEST(ErrorText, CodesAreDescribedByNumberAndName) {
  // The hexadecimal codes have their top bit set, so as an int they turn negative: 0x80BB0007 is
  // 2159738887, and less 4294967296 that gives -2135228409. The last two rows have no name and
  // show the number alone; 0x80BB00FF shares its upper half with two named codes, so a match on
  // that half is not enough.
  const Case cases[] = {
      {-108, "-108 (ERR_FOPEN)"},
      {0, "0 (ZORVA_SUCCESS)"},
      {ERR_HTTP_GATEWAY_TIMEOUT, "504 (ERR_HTTP_GATEWAY_TIMEOUT)"},
      {static_cast<int>(0x80BB0007u), "-2135228409 (VBOX_E_INVALID_OBJECT_STATE)"},
      {static_cast<int>(0x80BB0004u), "-2135228412 (VBOX_E_FILE_ERROR)"},
      {static_cast<int>(0x80080005u), "-2146959355 (CO_E_SERVER_EXEC_FAILURE)"},
      {static_cast<int>(0x80040154u), "-2147221164 (NS_ERROR_FACTORY_NOT_REGISTERED)"},
      {static_cast<int>(0x800706BAu), "-2147023174 (RPC_S_SERVER_UNAVAILABLE)"},
      {-141, "-141"},
      {static_cast<int>(0x80BB00FFu), "-2135228161"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, describe_code(c.code));
  // Asks just that a name exists, not how it is spelled. It catches a code that has a text but was
  // left out of the names.
  for (const Case& c : kKnown) EXPECT_NE(nullptr, error_code_name(c.code)) << c.code;
}

// Four threads format the codes 1000 to 1003, none of them in the table, 2000 times each. With one
// buffer for all, the first thread could read "Error 1003" where it wants "Error 1000".
TEST(ErrorText, UnknownCodeTextBelongsToItsThread) {
  // Each thread keeps its own "Error %d" text while another thread formats
  // a different one.
  bool mismatch[4] = {};
  std::thread threads[4];
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs. The array can be captured by reference because the threads are joined before it goes
    // out of scope.
    threads[t] = std::thread([t, &mismatch] {
      int code = 1000 + t;
      std::string want = "Error " + std::to_string(code);
      for (int i = 0; i < 2000; i++) {
        const char* text = error_text(code);
        // The comparison is by content, as want is a std::string. Each thread writes just its own
        // element, so no lock is needed.
        if (want != text) mismatch[t] = true;
      }
    });
  }
  // Joining comes before the flags are read: it makes the threads' writes visible here, and
  // destroying a std::thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  for (bool m : mismatch) EXPECT_FALSE(m);
}

}  // namespace
