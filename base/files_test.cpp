/*
 * Tests the file helpers on a real file system, with a fresh temporary directory for each test
 * that is removed afterwards. Besides content, the tests check permissions, leftover temporary
 * files and what a record or an old file holds after a failure. Rec is a small record with its own
 * toJson and decodeJson, which the JSON helpers pick up by overload.
 */
#include "base/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velkin::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so it needs a writable buffer of our own.
    std::string tmpl = (fs::temp_directory_path() / "velkin-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overloads keep a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return JoinPath(dir_, name); }
  std::string dir_;
};

struct Rec {
  // The defaults differ from empty and zero, so a member left alone can be told from one that was
  // reset.
  std::string Name = "default";
  int N = 7;
  bool operator==(const Rec&) const = default;
};
Json toJson(const Rec& r) { return Json{{"name", r.Name}, {"n", r.N}}; }
Err decodeJson(const Json& j, Rec& r) {
  ObjectDecoder d(j, "Rec");
  d.field("name", r.Name).field("n", r.N);
  return d.error();
}

TEST_F(Files, WriteJSONIsIndentedPrivateAndLeavesNoTemporary) {
  const std::string p = path("state.json");
  ASSERT_EQ(writeJSON(p, Rec{"x", 1}), nullptr);
  auto text = ReadFile(p);
  ASSERT_TRUE(text.ok());
  // In sorted order "n" would come before "name", so this also pins that members keep the order
  // toJson lists them in.
  EXPECT_EQ(*text, "{\n  \"name\": \"x\",\n  \"n\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(Files, StaleTemporaryWithOtherPermissionsIsReplaced) {
  const std::string p = path("state.json");
  {
    std::ofstream stale(p + ".tmp");
    stale << "left by a crash";
  }
  // Set explicitly, since the umask limits the permissions of the file the stream created.
  ASSERT_EQ(::chmod((p + ".tmp").c_str(), 0666), 0);
  ASSERT_EQ(writeJSON(p, Rec{}), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, ReadJSONKeepsDefaultsOfAbsentAndWronglyTypedMembers) {
  const std::string p = path("rec.json");
  // "n" has the wrong type, which must be reported, yet "NAME" must still reach Name although its
  // case differs.
  ASSERT_EQ(WriteFileAtomic(p, R"({"n":"seven","NAME":"y"})"), nullptr);
  Rec r;
  EXPECT_NE(readJSON(p, r, 1024), nullptr);
  EXPECT_EQ(r.Name, "y");
  EXPECT_EQ(r.N, 7);

  Rec missing;
  EXPECT_NE(readJSON(path("absent.json"), missing, 1024), nullptr);
  EXPECT_EQ(missing, Rec{});

  ASSERT_EQ(WriteFileAtomic(p, "{\"name\":"), nullptr);  // cut short
  Rec damaged;
  EXPECT_NE(readJSON(p, damaged, 1024), nullptr);
  EXPECT_EQ(damaged, Rec{});
}

// Only a regular file within the limit is read; what is not one fails at once,
// without waiting for a writer or reading on without end.
TEST_F(Files, ReadRegularFileRefusesWhatIsNotOneAndWhatIsTooLarge) {
  ASSERT_EQ(WriteFileAtomic(path("ten"), "0123456789"), nullptr);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Reading this device never reaches an end, so the refusal has to come from the file type check.
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(::symlink(path("ten").c_str(), path("link").c_str()), 0);
  ASSERT_TRUE(fs::create_directory(path("dir")));
  struct Case {
    const char* name;
    size_t limit;
    const char* content;  // null: refused
    bool noFile = false;
  } cases[] = {
      {"ten", 10, "0123456789"},
      {"ten", 100, "0123456789"},
      {"link", 10, "0123456789"},  // a link to a regular file is followed
      {"ten", 9, nullptr},
      {"fifo", 100, nullptr},
      {"zero", 100, nullptr},
      {"dir", 100, nullptr},
      {"absent", 100, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.limit));
    auto r = ReadRegularFile(path(c.name), c.limit);
    ASSERT_EQ(r.ok(), c.content != nullptr) << (r.ok() ? *r : Text(r.error()));
    if (c.content) {
      EXPECT_EQ(*r, c.content);
    } else {
      // Only the absent file may carry ErrNoFile; the other refusals must not be mistaken for a
      // missing file.
      EXPECT_EQ(Is(r.error(), ErrNoFile()), c.noFile) << Text(r.error());
    }
  }
}

TEST_F(Files, FailedWriteLeavesTheOldFile) {
  const std::string p = path("keep.json");
  ASSERT_EQ(WriteFileAtomic(p, "old"), nullptr);
  // A directory in place of the temporary name makes the write fail before the rename.
  ASSERT_TRUE(fs::create_directory(p + ".tmp"));
  // Opening a directory for writing fails, so the function returns before it touches the target.
  EXPECT_NE(WriteFileAtomic(p, "new"), nullptr);
  EXPECT_EQ(*ReadFile(p), "old");
}

TEST_F(Files, MakeDirsCreatesParentsPrivately) {
  const std::string d = path("a/b/c");
  ASSERT_EQ(MakeDirs(d), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The usual umasks, such as 022, take nothing from 0700, so the exact mode can be compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(MakeDirs(d), nullptr);  // already there
  ASSERT_EQ(WriteFileAtomic(path("file"), "x"), nullptr);
  // Here the plain file stands in the place of a parent: mkdir reports that it exists, and the
  // directory check then refuses it. The next line has it as the last component.
  EXPECT_NE(MakeDirs(path("file/sub")), nullptr);
  EXPECT_NE(MakeDirs(path("file")), nullptr);
}

}  // namespace
}  // namespace velkin::base
