// Where the receiver's lines go: standard output, or a file they are appended
// to (-o), which a SIGHUP makes the receiver open afresh, so that logrotate
// can move the file away without a line lost, split or written twice.
#pragma once

#include <string>
#include <string_view>

struct line_output {
  int fd = 1;                  // standard output until output_open
  std::string path;            // empty for standard output, which is never reopened
  bool reopen_failing = false; // the last reopen failed (said once, not at every SIGHUP)
};

// Opens path for appending (O_APPEND, so each write lands whole at the end
// whoever else appends), creating it with mode 0640 whatever the umask. Returns
// an empty text, or one line on why the file cannot be written.
std::string output_open(line_output& o, const std::string& path);

// Opens o.path again and moves the output there, closing the old file. On a
// failure the output stays on the old file and the text says why; empty on
// success. Does nothing for standard output.
std::string output_reopen(line_output& o);

// Writes all of text with as few writes as the system allows (one for a
// regular file). Returns an empty text, or why not.
std::string output_write(const line_output& o, std::string_view text);
