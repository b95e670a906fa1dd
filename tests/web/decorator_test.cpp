/*
 * Checks that static files are served under names made from a digest of their content. The fixture
 * writes two small files to a scratch directory; a test registers them with Add, reads the public
 * name from Decorate and has AddRoutes put that name on a router, which is then asked for it. The
 * last test needs no files, since it calls the hashing and naming functions directly.
 */
#include "web/decorator/decorator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace hitloom::web::decorator {
namespace {

class DecoratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    root_ =
        std::filesystem::temp_directory_path() / ("decorator-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "public");
    write("public/styles.css", "body{color:red}");
    write("public/main.js", "console.log(1)");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Binary mode keeps the bytes exact, because the digest is taken over them. The temporary stream
  // closes at the end of the statement, so the content is on disk before a Decorator reads it.
  void write(const std::string& path, const std::string& content) {
    std::ofstream(root_ / path, std::ios::binary) << content;
  }
  std::filesystem::path root_;
};

TEST_F(DecoratorTest, FingerprintsServeTheBytesUnderTheirDigest) {
  Decorator d(DirectoryTree(root_.string()));
  ASSERT_TRUE(d.Add("/styles.css", "public/styles.css"));
  ASSERT_TRUE(d.Add("/main.js", "public/main.js"));
  const std::string css = d.Decorate("/styles.css");
  EXPECT_EQ(css, "/styles-" + Sha1Hex("body{color:red}").substr(0, 6) + ".css");
  EXPECT_EQ(d.Decorate("/missing.js"), "");

  Router router;
  ASSERT_TRUE(d.AddRoutes(router));
  Response res;
  ASSERT_TRUE(router.Serve(Request::Make("GET", css), [&](Response r) { res = std::move(r); }));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "body{color:red}");
  EXPECT_EQ(res.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(router.Serve(Request::Make("POST", css), [](Response) {}));

  // New content, new name.
  write("public/main.js", "console.log(2)");
  // Both versions of the file are 14 bytes long, so only the content can change the name; d still
  // answers with the name from its own Add.
  Decorator again(DirectoryTree(root_.string()));
  ASSERT_TRUE(again.Add("/main.js", "public/main.js"));
  EXPECT_NE(again.Decorate("/main.js"), d.Decorate("/main.js"));
}

TEST_F(DecoratorTest, MissingFilesNameTheLocalPath) {
  Decorator d(DirectoryTree(root_.string()));
  auto added = d.Add("/x.js", "public/x.js");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().message().starts_with("error opening local file 'public/x.js'"));
}

TEST(FingerprintTest, PathShapes) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(FingerprintedPath("/styles.css", "a9993e"), "/styles-a9993e.css");
  // The digest goes before the last dot only, and a name without a dot gets it at the end.
  EXPECT_EQ(FingerprintedPath("app.min.js", "a9993e"), "app.min-a9993e.js");
  EXPECT_EQ(FingerprintedPath("/js/app.js", "a9993e"), "/js/app-a9993e.js");
  EXPECT_EQ(FingerprintedPath("\\js\\x\\app.js", "a9993e"), "\\js\\x\\app-a9993e.js");
  EXPECT_EQ(FingerprintedPath("/LICENSE", "a9993e"), "/LICENSE-a9993e");
  EXPECT_EQ(guessContentType(".JS"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace hitloom::web::decorator
