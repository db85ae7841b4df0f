/*
 * Checks the encoders in `util` against literal expected text: base64 in both directions,
 * percent-encoding of a plain string, and file URIs, whose path keeps more bytes bare than
 * percent-encoding does. The tests share no state.
 */
#include "util/encode.h"

#include <gtest/gtest.h>

namespace {

TEST(Encode, Base64IsTheStandardPaddedForm) {
  // RFC 4648's vectors, and bytes that land on "+" and "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(util::base64(bytes), text) << bytes;
    EXPECT_EQ(util::base64_decode(text), bytes) << text;
  }
}

TEST(Encode, Base64ReadsEitherAlphabetWithOrWithoutPaddingAndLineBreaks) {
  // "-" and "_" take the places of "+" and "/", so this gives the same three bytes as "+/+/"
  // above.
  EXPECT_EQ(util::base64_decode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(util::base64_decode("Zm8"), "fo");
  EXPECT_EQ(util::base64_decode("Zm9v\r\nYmFy"), "foobar");
  // One character outside both alphabets fails the whole decode, even after a complete group.
  EXPECT_EQ(util::base64_decode("Zm9v*"), std::nullopt);
}

TEST(Encode, PercentEncodingKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(util::percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(util::percent_encode("a b/c?d#e&f=g+h%i:j@k!l'(m)*n\xc3\xa9\x01"),
            "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25i%3Aj%40k%21l%27%28m%29%2An%C3%A9%01");
}

TEST(Encode, FileUriOfAnAbsolutePath) {
  EXPECT_EQ(util::file_uri("/tmp/a b%c/\xc3\xa9#?"), "file:///tmp/a%20b%25c/%C3%A9%23%3F");
  // The sub-delimiters a path may hold stay as they are, but for ";".
  EXPECT_EQ(util::file_uri("/x/!$&'()*+,;=:@"), "file:///x/!$&'()*+,%3B=:@");
}

}  // namespace
