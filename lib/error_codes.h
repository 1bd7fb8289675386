// The system-wide result codes: 0 for success, a negative number for a failure.
// Each has its name, its number (which never changes) and its text, listed
// once here: the enum below, error_text() (lib/error_text.h) and
// error_code_name() are all built from this list.
#pragma once

// X(name, number, text) for every code.
#define ZORVA_ERROR_CODES(X) \
  X(ZORVA_SUCCESS, 0, "Success") \
  X(ERR_SELECT, -100, "select() failed") \
  X(ERR_MALLOC, -101, "malloc() failed") \
  X(ERR_READ, -102, "read() failed") \
  X(ERR_WRITE, -103, "write() failed") \
  X(ERR_FREAD, -104, "fread() failed") \
  X(ERR_FWRITE, -105, "fwrite() failed") \
  X(ERR_IO, -106, "system I/O error") \
  X(ERR_CONNECT, -107, "connect() failed") \
  X(ERR_FOPEN, -108, "fopen() failed") \
  X(ERR_RENAME, -109, "rename() failed") \
  X(ERR_UNLINK, -110, "unlink() failed") \
  X(ERR_OPENDIR, -111, "opendir() failed") \
  X(ERR_XML_PARSE, -112, "unexpected XML tag or syntax") \
  X(ERR_GETHOSTBYNAME, -113, "can't resolve hostname") \
  X(ERR_DOWNLOAD_TIMEOUT, -114, "file download timed out") \
  X(ERR_UPLOAD_TIMEOUT, -115, "file upload timed out") \
  X(ERR_NULL, -116, "unexpected null pointer") \
  X(ERR_NEG, -117, "unexpected negative value") \
  X(ERR_BUFFER_OVERFLOW, -118, "buffer overflow") \
  X(ERR_MD5_FAILED, -119, "md5 checksum failed for file") \
  X(ERR_RSA_FAILED, -120, "RSA key check failed for file") \
  X(ERR_OPEN, -121, "open() failed") \
  X(ERR_DUP, -122, "dup() failed") \
  X(ERR_NO_SIGNATURE, -123, "no signature") \
  X(ERR_THREAD, -124, "thread failure") \
  X(ERR_SIGNAL_CATCH, -125, "caught signal") \
  X(ERR_BAD_FORMAT, -126, "bad file format") \
  X(ERR_UPLOAD_TRANSIENT, -127, "transient upload error") \
  X(ERR_UPLOAD_PERMANENT, -128, "permanent upload error") \
  X(ERR_IDLE_PERIOD, -129, "user preferences say can't start work") \
  X(ERR_ALREADY_ATTACHED, -130, "already attached to project") \
  X(ERR_FILE_TOO_BIG, -131, "file size too big") \
  X(ERR_GETRUSAGE, -132, "getrusage() failed") \
  X(ERR_BENCHMARK_FAILED, -133, "benchmark failed") \
  X(ERR_BAD_HEX_FORMAT, -134, "hex format key data bad") \
  X(ERR_DB_NOT_FOUND, -136, "no database rows found in lookup/enumerate") \
  X(ERR_DB_NOT_UNIQUE, -137, "database lookup not unique") \
  X(ERR_DB_CANT_CONNECT, -138, "can't connect to database") \
  X(ERR_GETS, -139, "gets()/fgets() failedj") \
  X(ERR_SCANF, -140, "scanf()/fscanf() failed") \
  X(ERR_READDIR, -143, "readdir() failed") \
  X(ERR_SHMGET, -144, "shmget() failed") \
  X(ERR_SHMCTL, -145, "shmctl() failed") \
  X(ERR_SHMAT, -146, "shmat() failed") \
  X(ERR_FORK, -147, "fork() failed") \
  X(ERR_EXEC, -148, "exec() failed") \
  X(ERR_PROCESS_DIDNT_EXIT, -149, "process didn't exit") \
  X(ERR_NOT_IMPLEMENTED, -150, "system call not implemented") \
  X(ERR_GETHOSTNAME, -151, "gethostname() failed") \
  X(ERR_NETOPEN, -152, "netopen() failed") \
  X(ERR_SOCKET, -153, "socket() failed") \
  X(ERR_FCNTL, -154, "fcntl() failed") \
  X(ERR_AUTHENTICATOR, -155, "authentication error") \
  X(ERR_SCHED_SHMEM, -156, "scheduler shared memory contents bad") \
  X(ERR_ASYNCSELECT, -157, "async select() failed") \
  X(ERR_BAD_RESULT_STATE, -158, "bad result state") \
  X(ERR_DB_CANT_INIT, -159, "can't init database") \
  X(ERR_STATEFILE_REDUNDANT, -160, "state files have redundant entries") \
  X(ERR_NOT_FOUND, -161, "not found") \
  X(ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request") \
  X(ERR_FILE_MISSING, -163, "file missing") \
  X(ERR_KILL, -164, "kill() or TerminateProcess() failed") \
  X(ERR_SEMGET, -165, "semget() failed") \
  X(ERR_SEMCTL, -166, "semctl() failed") \
  X(ERR_SEMOP, -167, "semop() failed") \
  X(ERR_FTOK, -168, "ftok() failed") \
  X(ERR_SOCKS_UNKNOWN_FAILURE, -169, "SOCKS: unknown error") \
  X(ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed") \
  X(ERR_SOCKS_BAD_USER_PASS, -171, "SOCKS: bad user password") \
  X(ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version") \
  X(ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported") \
  X(ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host") \
  X(ERR_SOCKS_CONN_REFUSED, -175, "SOCKS: connection refused") \
  X(ERR_TIMER_INIT, -176, "timer init") \
  X(ERR_INVALID_PARAM, -178, "invalid parameter") \
  X(ERR_SIGNAL_OP, -179, "signal op") \
  X(ERR_BIND, -180, "bind() failed") \
  X(ERR_LISTEN, -181, "listen() failed") \
  X(ERR_TIMEOUT, -182, "timeout") \
  X(ERR_PROJECT_DOWN, -183, "project down") \
  X(ERR_HTTP_TRANSIENT, -184, "transient HTTP error") \
  X(ERR_RESULT_START, -185, "result start failed") \
  X(ERR_RESULT_DOWNLOAD, -186, "result download failed") \
  X(ERR_RESULT_UPLOAD, -187, "result upload failed") \
  X(ERR_INVALID_URL, -189, "invalid URL") \
  X(ERR_MAJOR_VERSION, -190, "bad major version") \
  X(ERR_NO_OPTION, -191, "no option") \
  X(ERR_MKDIR, -192, "mkdir() failed") \
  X(ERR_INVALID_EVENT, -193, "invalid event") \
  X(ERR_ALREADY_RUNNING, -194, "already running") \
  X(ERR_NO_APP_VERSION, -195, "no app version") \
  X(ERR_WU_USER_RULE, -196, "user already did result for this workunit") \
  X(ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI") \
  X(ERR_INSUFFICIENT_RESOURCE, -198, "insufficient resources") \
  X(ERR_RETRY, -199, "retry") \
  X(ERR_WRONG_SIZE, -200, "wrong size") \
  X(ERR_USER_PERMISSION, -201, "user permission") \
  X(ERR_SHMEM_NAME, -202, "can't get shared mem segment name") \
  X(ERR_NO_NETWORK_CONNECTION, -203, "no available network connection") \
  X(ERR_IN_PROGRESS, -204, "operation in progress") \
  X(ERR_BAD_EMAIL_ADDR, -205, "bad email address") \
  X(ERR_BAD_PASSWD, -206, "bad password") \
  X(ERR_ACCT_CREATION_DISABLED, -208, "account creation disabled") \
  X(ERR_ATTACH_FAIL_INIT, -209, "Couldn't start master page download") \
  X(ERR_ATTACH_FAIL_DOWNLOAD, -210, "Couldn't download master page") \
  X(ERR_ATTACH_FAIL_PARSE, -211, "Couldn't parse master page") \
  X(ERR_ATTACH_FAIL_BAD_KEY, -212, "Invalid account key") \
  X(ERR_ATTACH_FAIL_FILE_WRITE, -213, "Couldn't write account file") \
  X(ERR_FFLUSH, -216, "fflush() failed") \
  X(ERR_FSYNC, -217, "fsync() failed") \
  X(ERR_TRUNCATE, -218, "truncate() failed") \
  X(ERR_GETGRNAM, -222, "getgrnam() failed") \
  X(ERR_CHOWN, -223, "chown() failed") \
  X(ERR_HTTP_PERMANENT, -224, "permanent HTTP error") \
  X(ERR_BAD_FILENAME, -225, "file name is empty or has '..'") \
  X(ERR_TOO_MANY_EXITS, -226, "application exited too many times") \
  X(ERR_RMDIR, -227, "rmdir() failed") \
  X(ERR_SYMLINK, -229, "symlink() failed") \
  X(ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration") \
  X(ERR_CRYPTO, -231, "encryption error") \
  X(ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit") \
  X(ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly") \
  X(ERR_PIPE, -237, "pipe() failed") \
  X(ERR_HTTP_NOT_FOUND, 404, "HTTP file not found") \
  X(ERR_HTTP_PROXY_AUTH, 407, "HTTP proxy authentication failure") \
  X(ERR_HTTP_RANGE, 416, "HTTP range request error") \
  X(ERR_HTTP_INTERNAL, 500, "HTTP internal server error") \
  X(ERR_HTTP_NOT_IMPLEMENTED, 501, "HTTP not implemented") \
  X(ERR_HTTP_BAD_GATEWAY, 502, "HTTP bad gateway") \
  X(ERR_HTTP_SERVICE_UNAVAILABLE, 503, "HTTP service unavailable") \
  X(ERR_HTTP_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout")

// The enum is unnamed and unscoped, so its constants convert to int without a cast and functions
// can return them directly, as write_file_durably does with ERR_FOPEN. Failure means nonzero, not
// just below zero: the entries from ERR_HTTP_NOT_FOUND on are positive, 404 to 504, so a test for
// a negative result would take them for success. A repeated name would not compile, but a repeated
// number would, and error_text() and error_code_name() would then answer with whichever entry
// stands first in the list.
enum {
// Turns one list entry into one enumerator: X(ERR_FOPEN, -108, "fopen() failed") becomes ERR_FOPEN
// = -108, and the text is dropped. The parameter is still needed, because the list passes three
// arguments to whatever macro it is given; a fourth column would mean changing this macro and the
// one in lib/error_text.cc together. The comma belongs to the macro since the list has no
// separators of its own, and the one left after the last entry is allowed in an enum.
#define ZORVA_ERROR_ENUM(name, number, text) name = number,
  // The macro's name is handed over as X and expanded once per entry, giving ZORVA_SUCCESS = 0,
  // ERR_SELECT = -100 and so on. Each number is written out, so entries can be inserted or moved
  // without shifting the others, and gaps such as the one between -134 and -136 do no harm. The
  // helper macro is undefined straight afterwards to keep it out of the files that include this
  // header, while the list stays defined because lib/error_text.cc expands it again to build its
  // table.
  ZORVA_ERROR_CODES(ZORVA_ERROR_ENUM)
#undef ZORVA_ERROR_ENUM
};
