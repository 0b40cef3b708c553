// Reply framing, command safety, log masking, passive/active address forms and
// wire times of the FTP engine.
#include <gtest/gtest.h>

#include "Platform/FtpProtocol.h"
#include "Platform/FtpProxy.h"

using namespace Platform;

namespace {

// Feeds the lines in order and returns the state after the last one; an empty list gives NeedMore.
TFtpReplyParser::TState FeedAll(TFtpReplyParser& p, std::initializer_list<std::string_view> lines) {
  TFtpReplyParser::TState s = TFtpReplyParser::TState::NeedMore;
  for (auto l : lines) s = p.Feed(l);
  return s;
}

TEST(FtpReply, SingleAndMultiLineReplies) {
  struct Case {
    std::vector<std::string_view> Lines;
    int Code;
    std::string Text;
  } cases[] = {
      {{"250 CWD ok."}, 250, "250 CWD ok."},
      {{"200"}, 200, "200"},
      // Inner lines may start with other codes or even the same code with a dash.
      {{"211-Features:", " MLST type*;size*;", "211-still going", "200 not the end", "211 End"},
       211,
       "211-Features:\r\n MLST type*;size*;\r\n211-still going\r\n200 not the end\r\n211 End"},
      {{"250-Rights", "- Rights : '1'", "250 ok"}, 250, "250-Rights\r\n- Rights : '1'\r\n250 ok"},
  };
  // Every line but the last must leave the reply open. A multi-line reply ends only at a line with
  // the first line's code followed by a blank, so "200 not the end" and "211-still going" stay
  // inside it.
  for (const Case& c : cases) {
    TFtpReplyParser p;
    for (size_t i = 0; i + 1 < c.Lines.size(); ++i)
      EXPECT_EQ(p.Feed(c.Lines[i]), TFtpReplyParser::TState::NeedMore) << c.Lines[i];
    ASSERT_EQ(p.Feed(c.Lines.back()), TFtpReplyParser::TState::Complete) << c.Text;
    TFtpReply r = p.Take();
    EXPECT_EQ(r.Code, c.Code);
    // Text joins the lines with CR LF and adds none after the last line.
    EXPECT_EQ(r.Text(), c.Text);
  }
}

TEST(FtpReply, MalformedAndOversizedRepliesAreRejected) {
  // A first line needs exactly three digits, followed by a blank, a dash or nothing at all, as
  // "200" alone shows.
  for (std::string_view first : {"", "hello", "25 short", "2500 four digits", "abc def"}) {
    TFtpReplyParser p;
    EXPECT_EQ(p.Feed(first), TFtpReplyParser::TState::Malformed) << first;
  }
  // A multi-line reply that never ends stops growing at the bound.
  TFtpReplyParser p;
  ASSERT_EQ(p.Feed("211-start"), TFtpReplyParser::TState::NeedMore);
  std::string filler(1000, 'x');
  TFtpReplyParser::TState s = TFtpReplyParser::TState::NeedMore;
  // Sends up to 5000 lines of 1000 bytes, about 5 MB. The loop stops at the first state other than
  // NeedMore, and that state must be Malformed.
  for (int i = 0; i < 5000 && s == TFtpReplyParser::TState::NeedMore; ++i) s = p.Feed(filler);
  EXPECT_EQ(s, TFtpReplyParser::TState::Malformed);
}

TEST(FtpReply, ParserIsReusableAfterTake) {
  TFtpReplyParser p;
  ASSERT_EQ(FeedAll(p, {"150-a", "150 b"}), TFtpReplyParser::TState::Complete);
  p.Take();
  ASSERT_EQ(p.Feed("226 done"), TFtpReplyParser::TState::Complete);
  // A single line proves that Take cleared the lines of the earlier reply.
  EXPECT_EQ(p.Take().Lines.size(), 1u);
}

TEST(FtpCommand, ArgumentsWithLineBreaksOrNulAreUnsafe) {
  EXPECT_TRUE(IsSafeFtpArgument("/a b/ç.txt"));
  EXPECT_TRUE(IsSafeFtpArgument(""));
  EXPECT_FALSE(IsSafeFtpArgument("a\r\nDELE b"));
  EXPECT_FALSE(IsSafeFtpArgument("a\nb"));
  EXPECT_FALSE(IsSafeFtpArgument("a\rb"));
  // The explicit length keeps the NUL inside the view.
  EXPECT_FALSE(IsSafeFtpArgument(std::string_view("a\0b", 3)));
}

TEST(FtpCommand, LogMasksPasswordsOnly) {
  // Everything after the verb is hidden, blanks included.
  EXPECT_EQ(MaskFtpCommand("PASS secret"), "PASS ****");
  EXPECT_EQ(MaskFtpCommand("pass secret with spaces"), "pass ****");
  EXPECT_EQ(MaskFtpCommand("ACCT money"), "ACCT ****");
  EXPECT_EQ(MaskFtpCommand("USER alice"), "USER alice");
  // Only PASS and ACCT are masked, and only as whole verbs at the start; a longer verb, or PASS
  // used as an argument, stays as written.
  EXPECT_EQ(MaskFtpCommand("PASSIVE x"), "PASSIVE x");
  EXPECT_EQ(MaskFtpCommand("RETR PASS secret"), "RETR PASS secret");
}

TEST(FtpCommand, ReplyTagsTheClientLibrariesReadBack) {
  EXPECT_STREQ(FtpReplyTag(FtpVerb("size /x")), "sizeResponse");
  EXPECT_STREQ(FtpReplyTag(FtpVerb("CWD /x")), "Response15");
  EXPECT_STREQ(FtpReplyTag(FtpVerb("MKD /x")), "Response");
}

TEST(FtpPassive, PasvReplies) {
  // The port is p1 * 256 + p2, here 195 * 256 + 80 = 50000.
  auto hp = ParsePasvReply("227 Entering Passive Mode (127,0,0,1,195,80).");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "127.0.0.1");
  EXPECT_EQ(hp->Port, 195 * 256 + 80);
  hp = ParsePasvReply("227 =10,1,2,3,0,21");  // no parentheses
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "10.1.2.3");
  EXPECT_EQ(hp->Port, 21);
  // An octet over 255, five numbers instead of six, and port 0 are all refused.
  EXPECT_FALSE(ParsePasvReply("227 Entering Passive Mode (256,0,0,1,1,1)"));
  EXPECT_FALSE(ParsePasvReply("227 Entering Passive Mode (1,2,3,4,5)"));
  EXPECT_FALSE(ParsePasvReply("227 (1,2,3,4,0,0)"));
}

TEST(FtpPassive, EpsvReplies) {
  auto hp = ParseEpsvReply("229 Entering Extended Passive Mode (|||50123|)");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Port, 50123);
  // Any delimiter character works, as long as the same one appears three times before the port and
  // once after it.
  EXPECT_TRUE(ParseEpsvReply("229 ok (!!!21!)"));
  // Ports above 65535 are refused, and so is one delimiter too few on either side.
  EXPECT_FALSE(ParseEpsvReply("229 ok (|||70000|)"));
  EXPECT_FALSE(ParseEpsvReply("229 ok (||50123|)"));
  EXPECT_FALSE(ParseEpsvReply("229 ok (|||50123)"));
  EXPECT_FALSE(ParseEpsvReply("229 ok"));
}

TEST(FtpPassive, NonPublicAddresses) {
  // Loopback, private, link-local, unspecified, multicast and 100.64 shared addresses all count,
  // in IPv4, IPv6 and IPv4-mapped forms. Text that is no address counts too.
  for (const char* a : {"127.0.0.1", "10.0.0.5", "172.16.3.4", "172.31.255.255", "192.168.1.1",
                        "169.254.0.1", "0.0.0.0", "224.0.0.1", "100.64.0.1", "::1", "::", "fe80::1",
                        "fd00::1", "::ffff:192.168.0.1", "not an address"})
    EXPECT_TRUE(IsNonPublicAddress(a)) << a;
  for (const char* a : {"8.8.8.8", "172.32.0.1", "193.1.2.3", "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(IsNonPublicAddress(a)) << a;
}

TEST(FtpActive, PortAndEprtArguments) {
  // 50000 splits into 195 and 80, as in the PASV case.
  EXPECT_EQ(FormatPortArgument("127.0.0.1", 50000), "127,0,0,1,195,80");
  // The protocol number is 1 for IPv4 and 2 for IPv6, chosen by the bool.
  EXPECT_EQ(FormatEprtArgument("127.0.0.1", false, 50000), "|1|127.0.0.1|50000|");
  EXPECT_EQ(FormatEprtArgument("::1", true, 21), "|2|::1|21|");
}

TEST(FtpTime, TimeValsAreUtcWallClock) {
  auto t = ParseFtpTimeVal("20091231235959");
  ASSERT_TRUE(t);
  // 2010-01-01 00:00:00 UTC is 1262304000, one second later than this value, so the digits are
  // read as UTC and not as local time.
  EXPECT_DOUBLE_EQ(DateTimeToUnix(*t), 1262303999.0);
  t = ParseFtpTimeVal("20200229120000.5");
  ASSERT_TRUE(t);
  EXPECT_EQ(DecodeDateTime(*t).Millisecond, 500);
  // Refused here: thirteen digits, month 13, February 29 of the non-leap year 2009, a trailing
  // letter, a dot with no digits after it, and junk after the seconds.
  for (const char* bad : {"2009123123595", "20091332000000", "20090229000000", "2009123123595x",
                          "20091231235959.", "20091231235959x1"})
    EXPECT_FALSE(ParseFtpTimeVal(bad)) << bad;
  EXPECT_EQ(FormatFtpTimeVal(*ParseFtpTimeVal("20091231235959")), "20091231235959");
  // Formatting rounds to the nearest second, so .6 carries over into the next year.
  EXPECT_EQ(FormatFtpTimeVal(*ParseFtpTimeVal("20091231235959.6")), "20100101000000");
}

TEST(FtpNumbers, SizesAndAnnouncedSizes) {
  EXPECT_EQ(ParseFtpSize("0"), 0);
  // The largest int64 is accepted, and one more overflows and is refused.
  EXPECT_EQ(ParseFtpSize("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(ParseFtpSize("9223372036854775808"));
  EXPECT_FALSE(ParseFtpSize("-1"));
  EXPECT_FALSE(ParseFtpSize(""));
  EXPECT_FALSE(ParseFtpSize("12 "));
  // The size comes from the number in parentheses before "bytes"; without one the answer is -1.
  EXPECT_EQ(ParseAnnouncedSize("150 Opening BINARY mode data connection for x (1234 bytes)."), 1234);
  EXPECT_EQ(ParseAnnouncedSize("150 Opening data connection."), -1);
}

TEST(FtpProxy, BasicCredentialsEncoding) {
  EXPECT_EQ(Base64Encode(""), "");
  // One or two leftover input bytes are padded with two or one '=' respectively.
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
