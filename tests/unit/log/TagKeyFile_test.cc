// The tag key file: made once with random bytes and mode 0600, read back
// the same by every later call, and refused when it is not what it was made.
#include "log/TagKeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

using Key = ZV_OTS_Vesk_TagKeyFile;

TEST(TagKeyFile, IsMadeOnceWithModeSixHundredAndReadBackTheSame) {
  ZV_Test::TempDir tmp;
  const std::string path = tmp.file("tag.key");
  const std::string key = Key::read_or_create(path);
  EXPECT_EQ(key.size(), Key::kKeyBytes);
  EXPECT_NE(key, std::string(Key::kKeyBytes, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode also holds the file type, so it is masked down to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Key::read_or_create(path), key);
  // Nothing left beside it.
  std::vector<std::string> names;
  // Listed before other.key is made below; a temporary file left over from creating the key would
  // appear as a second name.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tag.key"});
  // Another folder, another key.
  EXPECT_NE(Key::read_or_create(tmp.file("other.key")), key);
}

TEST(TagKeyFile, ThreadsCreatingItAtOnceAllGetTheSameKey) {
  ZV_Test::TempDir tmp;
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The vector already has its full size, so each thread writes its own element and nothing is
    // reallocated. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { keys[i] = Key::read_or_create(tmp.file("tag.key")); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& k : keys) EXPECT_EQ(k, keys[0]);
}

TEST(TagKeyFile, RefusesAFileThatIsNotAKeyOfItsOwner) {
  ZV_Test::TempDir tmp;
  // The sizes lie on both sides of the 32 bytes accepted. The last case has the right size, so
  // only its mode can be the reason for refusal.
  const struct {
    const char* name;
    std::string bytes;
    mode_t mode;
    const char* says;
  } cases[] = {{"short", std::string(31, 'k'), 0600, "holds 31 bytes"},
               {"long", std::string(33, 'k'), 0600, "holds 33+ bytes"},
               {"empty", "", 0600, "holds 0 bytes"},
               {"readable by others", std::string(32, 'k'), 0644, "mode must be 0600"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set after writing, as the umask could otherwise alter it.
    const std::string path = tmp.write(std::string(c.name) + ".key", c.bytes);
    ::chmod(path.c_str(), c.mode);
    try {
      Key::read_or_create(path);
      // Reached only if nothing was thrown; without it an accepted file would pass unnoticed. It
      // does not stop the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
