// Running twacquire.exe from a test: the program and our TWAIN_32.dll are beside the test program.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Pictora.ds and the libraries it binds by ordinal: a test copies them into a folder of its own,
// where the source reads the ds.ini that test writes.
inline constexpr const char* kSourceFiles[] = {"\\Pictora.ds", "\\HBTWDS32.dll", "\\HBAPI32.dll", "\\HBUI32.dll",
                                               "\\HBTIFF32.dll", "\\HBBMP32.dll"};

inline std::string ProgramFolder() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  *std::strrchr(path, '\\') = '\0';
  return path;
}

// Runs twacquire with `arguments` and its output in the file `log`; the output lands in `output`.
// `manager` is the source manager beside the test program: TWAIN_32.dll (TWAIN 1.x) or
// TWAINDSM.dll (TWAIN 2). Returns the exit code (0xFFFFFFFF when it could not start).
inline DWORD RunTwacquire(const std::string& arguments, const std::string& log, std::string& output,
                          const std::string& manager = "TWAIN_32.dll") {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = out;
  start.hStdError = out;
  PROCESS_INFORMATION process{};
  std::string command = "\"" + ProgramFolder() + "\\twacquire.exe\" --dsm \"" + ProgramFolder() + "\\" + manager +
                        "\" " + arguments;
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  DWORD code = 0xFFFFFFFF;
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
    // Generous: Wine on a loaded machine starts a process slowly. One still running after that
    // waits for something that will not come (a box nobody answers): it must not outlive the test.
    const DWORD waited = WaitForSingleObject(process.hProcess, 240000);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 0xFFFFFFFF);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(out);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  output = text.str();
  return code;
}

// The lines appear in this order in `log` (others may come between them).
inline void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = log.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << log;
    at = found + line.size();
  }
}

// A folder of the test's own, under the temporary folder, with a copy of the source and its
// libraries; whatever the test made is removed at its end, last first.
class SourceFolder {
 protected:
  void MakeSourceFolder(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + name;
    Created(folder_);
    for (const char* file : kSourceFiles) Copied(ProgramFolder() + file, folder_ + file);
  }
  void RemoveMade() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (!DeleteFileA(it->c_str())) RemoveDirectoryA(it->c_str());
    }
    made_.clear();
  }
  void Created(const std::string& path) {
    CreateDirectoryA(path.c_str(), nullptr);
    made_.push_back(path);
  }
  void Copied(const std::string& from, const std::string& to) {
    ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from;
    made_.push_back(to);
  }

  std::string folder_;
  std::vector<std::string> made_;
};
