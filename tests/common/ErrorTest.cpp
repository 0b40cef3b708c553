#include "Common/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace Common;

TEST(ErrorTest, CheckResultOnlyActsOnFailure) {
  int32_t code = 5;
  std::string text = "kept";
  CheckResult(true, code, 0x201, "new", text);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(text, "kept");
  CheckResult(false, code, 0x10001, errVirtualDrive.Text, text);
  EXPECT_EQ(code, 0x10001);
  EXPECT_EQ(text, "Virtual drive failure");
}

TEST(ErrorTest, CheckLastErrorFillsTheSystemMessageAndKeepsErrno) {
  int32_t code = 0;
  std::string text;
  errno = ENOENT;
  CheckLastError(false, code, errOpenLogFile.Code, errOpenLogFile.Text, text);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(code, 0x301);
  EXPECT_EQ(text, "Failed to open log file (No such file or directory)");
  errno = 0;
  CheckLastError(false, code, errOpenLogFile.Code, errOpenLogFile.Text, text);
  EXPECT_EQ(text, "Failed to open log file (Unspecified error)");
}

TEST(ErrorTest, CheckShellOperation) {
  int32_t code = 3;
  std::string text = "before";
  EXPECT_TRUE(CheckShellOperation(0, code, 0x207, errDeleteDirectory.Text, text));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(text, "before");
  EXPECT_FALSE(CheckShellOperation(999, code, 0x207, errDeleteDirectory.Text, text));
  EXPECT_EQ(code, 0x207);
  EXPECT_EQ(text, "Failed to delete directory (Unknown error)");
  EXPECT_FALSE(CheckShellOperation(117, code, 0x207, errDeleteDirectory.Text, text));
  EXPECT_EQ(text, "Failed to delete directory (The operation was canceled by the user.)");
}

TEST(ErrorTest, ConnectFailureReasons) {
  struct Case {
    int reason;
    int32_t code;
    const char* text;
  } cases[] = {
      {1, 0x20101, "Empty hostname"},       {7, 0x20107, "Connect rejected"},
      {100, 0x20201, "Internal schannel error"}, {104, 0x20205, "Failed to obtain remote certificate"},
      {200, 0x20301, "Failed to receive greeting from FTP server"},
      {201, 0x20302, "Failed to setup encryption"},
      {301, 0x20402, "Invalid password"},   {8, 0x20001, "Client connection failure"},
      {0, 0x20001, "Client connection failure"}, {302, 0x20001, "Client connection failure"},
  };
  for (const Case& c : cases) {
    TErrorDef e = ConnectFailureError(c.reason);
    EXPECT_EQ(e.Code, c.code) << c.reason;
    EXPECT_STREQ(e.Text, c.text) << c.reason;
  }
}
