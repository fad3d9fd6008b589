// Test double of the library log for the tests of the modules below it: a program that links
// qlnsat_test_log gets a kqrlog_msg that keeps every message (level and text) in memory instead
// of the library's log. Conversions are expanded as the library log expands them (%c %d %x %u
// %s; any other conversion takes no argument and prints nothing); newlines are kept.
#ifndef AT_LOG_CAPTURE_H
#define AT_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace at_test {

struct LogLine {
    int level;
    std::string text;
};

// Messages logged since the last clear, oldest first (all threads).
std::vector<LogLine> log_lines();
void clear_log();
// The texts of all messages joined, for searching.
std::string log_text();

}  // namespace at_test

#endif  // AT_LOG_CAPTURE_H
