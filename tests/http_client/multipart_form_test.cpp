// The one multipart form builder: values stay their part's content, header values
// that could end or extend a header are refused, and every body has its own boundary.
#include "net/http_client/multipart_form.hpp"

#include <gtest/gtest.h>

namespace larkspan::http_client {
namespace {

// finish() leaves the parts in the builder, so a second call succeeds too and draws a new
// boundary. The first body is then compared byte for byte.
TEST(MultipartForm, ValuesAreContentAndEveryBodyHasItsOwnBoundary) {
  const std::string forged = "x\r\n--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n10";
  MultipartForm form;
  ASSERT_TRUE(form.add_field("prompt", forged));
  // The length of 7 keeps what follows the NUL: four bytes for \x89PNG, then \0, \r and \n.
  // Without it the string would end after G.
  ASSERT_TRUE(form.add_file("image[]", "image0.png", "image/png", std::string("\x89PNG\0\r\n", 7)));
  const auto first = form.finish();
  const auto second = form.finish();
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->content_type, second->content_type);
  // The 9 is the length of "boundary=". Taking the rest of content_type works only while the
  // boundary is its last parameter and unquoted.
  const std::string boundary = first->content_type.substr(first->content_type.find("boundary=") + 9);
  EXPECT_GE(boundary.size(), 32u);
  EXPECT_EQ(first->bytes,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" + forged +
                "\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"image0.png\"\r\n"
                "Content-Type: image/png\r\n\r\n" +
                std::string("\x89PNG\0\r\n", 7) + "\r\n--" + boundary + "--\r\n");
}

TEST(MultipartForm, HeaderValuesWithLineBreaksOrQuotesAreRefused) {
  // The explicit 3 keeps the NUL inside the last value.
  const std::vector<std::string> refused{"image/png\r\nX-Extra: 1", "image/png\nX: 1", "a\"b", "a\rb",
                                         std::string("a\0b", 3)};
  for (const auto& bad : refused) {
    MultipartForm form;
    EXPECT_FALSE(form.add_file("file", "audio.wav", bad, "")) << bad;
    EXPECT_FALSE(form.add_file("file", bad, "audio/wav", "")) << bad;
    EXPECT_FALSE(form.add_field(bad, "v")) << bad;
  }
  MultipartForm form;
  // A field's value is body content, so line breaks and quotes, refused above in names, pass here.
  EXPECT_TRUE(form.add_field("language", "zh\r\n\"quoted\""));
}

}  // namespace
}  // namespace larkspan::http_client
