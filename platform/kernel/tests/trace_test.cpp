/*
 * Checks how the model turns DbgPrint output into trace lines: text collects until a newline
 * completes a line, separately for each thread. The trace is shared by the process, so each test
 * clears it first.
 */
#include <string>
#include <thread>
#include <vector>

#include "km_test_util.h"

namespace {

TEST(Trace, PiecesOfALineJoinAndLinesSplit) {
  km::ClearTrace();
  DbgPrint("IsoUsb: ");
  DbgPrint("value %d\n", 5);
  DbgPrint("first\nsecond\n");
  // The double parentheses pass the format and its arguments as one macro argument.
  KdPrint(("Testcap: StreamClassRegisterAdapter = %x\n", 0u));
  EXPECT_EQ(km::TraceLines(),
            (std::vector<std::string>{"IsoUsb: value 5", "first", "second", "Testcap: StreamClassRegisterAdapter = 0"}));
  EXPECT_EQ(km::TraceCount("IsoUsb"), 1u);
  EXPECT_TRUE(km::TraceContains("second"));
  EXPECT_FALSE(km::TraceContains("third"));
  km::ClearTrace();
  EXPECT_TRUE(km::TraceLines().empty());
}

TEST(Trace, ThreadsNeverMixTheirLines) {
  km::ClearTrace();
  std::vector<std::thread> threads;
  for (const char* parts : {"ab", "cd"}) {
    // Captures parts by value, since the loop variable changes while the thread runs.
    threads.emplace_back([parts] {
      for (int i = 0; i < 300; ++i) {
        DbgPrint("%c", parts[0]);
        DbgPrint("%c\n", parts[1]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> lines = km::TraceLines();
  // Two threads of 300 lines each; a mixed line would read "ac" or "cb".
  ASSERT_EQ(lines.size(), 600u);
  for (const std::string& line : lines) EXPECT_TRUE(line == "ab" || line == "cd") << line;
}

TEST(Trace, LongLinesStayWholeAndCapacityDropsTheOldest) {
  km::ClearTrace();
  std::string longText(2000, 'x');
  DbgPrint("%s\n", longText.c_str());
  EXPECT_EQ(km::TraceLines().at(0), longText);
  km::SetTraceCapacity(2);
  DbgPrint("one\ntwo\nthree\n");
  // Capacity counts lines: of the last three, "one" is dropped.
  EXPECT_EQ(km::TraceLines(), (std::vector<std::string>{"two", "three"}));
  // Capacity outlives the test, so a large one is set for those that follow.
  km::SetTraceCapacity(100000);
  km::ClearTrace();
}

}  // namespace
