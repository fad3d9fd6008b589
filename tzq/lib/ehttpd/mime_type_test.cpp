/*
 * Checks the look-up of MIME types by file name: first against the built-in table with an empty
 * context list, then with a list filled from a file and by one added mapping, and last the exit
 * when the file cannot be opened. Each test builds its own Context, so mappings made in one do not
 * reach another. The fatal case runs in a child process because it ends the process it happens in.
 */
#include "lib/ehttpd/mime_type.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/ehttpd/defs.h"
#include "lib/platform/unix/PlatformTesting.h"

namespace {

struct Context {
  shttpd_ctx ctx{};
  // The list has to be initialised before the first look-up, as get_mime_type searches it ahead of
  // the built-in table.
  Context() { ll_init(&ctx.mime_types); }
  ~Context() { free_mime_types(&ctx); }
  const char* type(const char* name) {
    return get_mime_type(&ctx, name, static_cast<int>(strlen(name)));
  }
};

// "x.TAR.GZ" must give the tar type although ".gz" ends the name too. "html" and "xhtml" fall back
// to text/plain because no dot stands before the extension.
TEST(MimeType, MatchesAnExtensionAfterADotWithoutCase) {
  Context c;
  struct Row {
    const char* name;
    const char* type;
  } rows[] = {
      {"index.HTM", "text/html"},
      {"x.TAR.GZ", "application/x-tar-gz"},
      {"x.gz", "application/x-gunzip"},
      {"a.rar", "application/x-arj-compressed"},
      {"doc.json", "application/json"},
      {".html", "text/html"},
      {"html", "text/plain"},
      {"xhtml", "text/plain"},
      {"file.unknown", "text/plain"},
      {"", "text/plain"},
  };
  for (const Row& r : rows) EXPECT_STREQ(c.type(r.name), r.type) << r.name;
  // Only the given length counts.
  EXPECT_STREQ(get_mime_type(&c.ctx, "page.html.txt", 9), "text/html");
}

TEST(MimeType, TheFilesMappingsComeFirst) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "mime.types";
  std::string longline = "text/long " + std::string(600, 'e') + " lng\n";
  ASSERT_TRUE(write_text(path, "# comment htm\n\n   \napplication/json htm\n"
                               "application/x-mine abc def\n" + longline));
  Context c;
  set_mime_types(&c.ctx, path.c_str());
  EXPECT_STREQ(c.type("a.htm"), "application/json");
  EXPECT_STREQ(c.type("a.def"), "application/x-mine");
  EXPECT_STREQ(c.type("a.abc"), "application/x-mine");
  EXPECT_STREQ(c.type("a.html"), "text/html");
  // A line beyond 511 characters goes on as a line of its own: after "text/long " and 501 e's
  // the rest begins with 99 e's, which become the type of "lng".
  EXPECT_EQ(std::string(c.type("a.lng")), std::string(99, 'e'));
  shttpd_add_mime_type(&c.ctx, "def", "text/later");
  EXPECT_STREQ(c.type("a.def"), "application/x-mine") << "added mappings come after";
}

TEST(MimeType, AnUnreadableFileIsFatal) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string missing = dir / "missing";
  std::string err = dir / "stderr";
  int status = run_in_child([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The message is written to descriptor 2, so the child points it at a file that the parent can
    // read after the exit.
    dup2(fd, 2);
    Context c;
    set_mime_types(&c.ctx, missing.c_str());
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(read_text(err), "set_mime_types: fopen(" + missing + "): No such file or directory\n");
}

}  // namespace
