// The kept recording password in "authz.dat" and its key "authz.key": what the settings object
// writes, reads back and refuses, checked with files sealed independently through OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "AppTestKit.h"
#include "shell/Setting.h"
#include "shell/StoredPassword.h"

namespace {

using apptest::ReadFile;
using apptest::TempDir;
using apptest::WriteFile;
namespace fs = std::filesystem;

// The tests run settings objects against a password file and key file in a temporary config
// folder, and each new CSetting stands for a new start of the program. Files are also built here
// directly with OpenSSL, so reading is checked apart from the program's own writing. A sealed file
// is 84 bytes: a 16-byte header, a 12-byte nonce, 40 encrypted entry bytes and a 16-byte tag. The
// fixture redirects the folders and library calls before a settings object is loaded.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  // The lowest byte comes first, whatever the machine's byte order: 0x99776655 becomes 55 66 77
  // 99.
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// A file of the kept form made without the program's code: any header, any 40 entry bytes.
std::string Seal(std::uint32_t magic, std::uint32_t n, const std::string& entry40, const std::string& key) {
  const std::string header = Le32(magic) + Le32(0) + Le32(n) + Le32(0);
  // Twelve bytes is GCM's default nonce length, so the context needs no length set.
  const std::string nonce = "0123456789ab";
  std::string sealed(40, '\0'), tag(16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // With no output buffer the 16 header bytes count as additional data: they stay readable, but
  // the tag covers them, so a changed header no longer opens.
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(header.data()), 16);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                    reinterpret_cast<const unsigned char*>(entry40.data()), 40);
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + len, &len);
  // The tag exists only after the final call, so this order matters.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return header + nonce + sealed + tag;
}

std::string Entry(const std::string& text) {
  std::string e = text;
  // Pads a short text with zero bytes to the fixed entry size.
  e.resize(40, '\0');
  return e;
}

class StoredPasswordTest : public ::testing::Test {
  // Public: the tamper table reaches the folder through its cases.
 public:
  StoredPasswordTest()
      : folders_(dir.Path() + "app/", true), config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()) {
    fs::create_directories(dir.Path() + "app/");
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t) { return 0; };
    Libraries().KESTRA_SetVideoParam = [](int) { return 0; };
  }
  std::string Folder() const { return dir.Path() + "config/ostrel/"; }
  std::string Data() const { return Folder() + "authz.dat"; }
  std::string KeyFile() const { return Folder() + "authz.key"; }
  // A settings object as the program has it after start.
  std::unique_ptr<CSetting> Started() {
    auto setting = std::make_unique<CSetting>();
    setting->Load({"Ostrel"});
    return setting;
  }
  static std::string Kept(const CSetting& s) {
    return s.m_pPasswordList ? std::string(s.m_pPasswordList->password, strnlen(s.m_pPasswordList->password, 8))
                             : std::string("<none>");
  }
  // Uses lstat, so a symlink reports its own mode and not its target's. A missing file gives 0.
  static unsigned Mode(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Must stay the first member: folders_ and config_ are initialised from its path, and it is
  // destroyed after them.
  TempDir dir;
  apptest::ScopedLibraries libraries_;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
};

TEST_F(StoredPasswordTest, AKeptPasswordComesBackSealedAndNeverInClear) {
  auto first = Started();
  EXPECT_EQ(Kept(*first), "<none>");
  first->KeepEnteredPassword("Secret12");
  EXPECT_EQ(first->m_nPasswordKept, 1);
  EXPECT_EQ(first->m_nPasswordsEntered, 1);

  const std::string file = ReadFile(Data()), key = ReadFile(KeyFile());
  ASSERT_EQ(file.size(), 84u);
  // The third header field is the password's length, 8 for "Secret12".
  EXPECT_EQ(file.substr(0, 16), Le32(0x99776655) + Le32(0) + Le32(8) + Le32(0));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(Mode(Data()), 0600u);
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  // The halves are searched for too, so a partly readable password is also caught.
  for (const std::string& part : {std::string("Secret12"), std::string("Secret"), std::string("ret12")}) {
    EXPECT_EQ(file.find(part), std::string::npos) << part;
    EXPECT_EQ(key.find(part), std::string::npos) << part;
  }
  // The same entry written again takes a new nonce.
  first->WriteStoredPassword();
  // The nonce sits at bytes 16 to 27, right behind the header.
  EXPECT_NE(ReadFile(Data()).substr(16, 12), file.substr(16, 12));

  auto next = Started();
  EXPECT_EQ(Kept(*next), "Secret12");
  EXPECT_EQ(next->m_nPasswordKept, 1);
  // A password read from the file doesn't count as entered, which ClearStoredPassword depends on.
  EXPECT_EQ(next->m_nPasswordsEntered, 0);
  // A sealed file of our own making with all 36 bytes opens too.
  WriteFile(Data(), Seal(0x99776655, 36, Entry(std::string(36, 'x')), ReadFile(KeyFile())));
  // The entry holds 36 bytes, but Kept shows the first 8 at most.
  EXPECT_EQ(Kept(*Started()), "xxxxxxxx");
}

// Whatever was tampered with: no password, and both files stay exactly as they were.
TEST_F(StoredPasswordTest, ATamperedPairKeepsNoPasswordAndIsLeftAlone) {
  const std::string key(32, 'k');
  const std::string good = Seal(0x99776655, 4, Entry("abcd"), key);
  struct Case {
    const char* name;
    std::function<void(StoredPasswordTest&)> tamper;
  };
  // The inner lambda takes its own copy of the bytes, because it runs long after the parameter is
  // gone.
  auto dataFile = [&](std::string bytes) { return [bytes](StoredPasswordTest& t) { WriteFile(t.Data(), bytes); }; };
  auto flip = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  // The plain form has no nonce and no tag: 16 + 40 = 56 bytes.
  std::string oldForm = Le32(0x99776655) + Le32(0) + Le32(4) + Le32(0) + Entry("bcde");
  std::string tail = Entry("abcd");
  // Byte 20 lies beyond the 4 bytes in use. The file is sealed after this change, so its tag is
  // valid and the tail itself must be refused.
  tail[20] = 'z';
  // The cases with another magic, a bad n or a non-zero tail are sealed with the right key, so
  // only a check of the fields can refuse them. With n at 36 accepted in the test above, 0 and 37
  // mark the limits. Flips at 16, 30 and 83 hit the nonce, the entry (which starts at 28) and the
  // last tag byte.
  const Case cases[] = {
      {"another magic", dataFile(Seal(0x99776656, 4, Entry("abcd"), key))},
      {"56-byte old file", dataFile(oldForm)},
      {"header only with n", dataFile(good.substr(0, 16))},
      {"one byte short", dataFile(good.substr(0, 83))},
      {"one byte long", dataFile(good + '\0')},
      {"nonce flipped", dataFile(flip(16))},
      {"entry flipped", dataFile(flip(30))},
      {"tag flipped", dataFile(flip(83))},
      {"n 0", dataFile(Seal(0x99776655, 0, Entry(""), key))},
      {"n 37", dataFile(Seal(0x99776655, 37, Entry(std::string(37, 'a')), key))},
      {"n 40", dataFile(Seal(0x99776655, 40, Entry(std::string(40, 'a')), key))},
      {"non-zero tail", dataFile(Seal(0x99776655, 4, tail, key))},
      {"other key", dataFile(Seal(0x99776655, 4, Entry("abcd"), std::string(32, 'K')))},
      {"key missing", [](StoredPasswordTest& t) { fs::remove(t.KeyFile()); }},
      {"key 31 bytes", [&](StoredPasswordTest& t) { WriteFile(t.KeyFile(), key.substr(0, 31)); }},
      {"key 33 bytes", [&](StoredPasswordTest& t) { WriteFile(t.KeyFile(), key + 'k'); }},
      {"key mode 0644", [](StoredPasswordTest& t) { ::chmod(t.KeyFile().c_str(), 0644); }},
      {"key a symlink",
       [&](StoredPasswordTest& t) {
         // The target has the right bytes and mode, so the link is the only thing to refuse.
         const std::string real = t.dir.Path() + "real.key";
         WriteFile(real, key);
         ::chmod(real.c_str(), 0600);
         fs::remove(t.KeyFile());
         fs::create_symlink(real, t.KeyFile());
       }},
      {"data a symlink",
       [&](StoredPasswordTest& t) {
         const std::string real = t.dir.Path() + "real.dat";
         WriteFile(real, good);
         fs::remove(t.Data());
         fs::create_symlink(real, t.Data());
       }},
      {"key of another user",
       [](StoredPasswordTest& t) {
         if (::geteuid() == 0) ASSERT_EQ(::chown(t.KeyFile().c_str(), 65534, 65534), 0);
         else ::chmod(t.KeyFile().c_str(), 0640);  // without root, another mode stands in for it
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh pair, so no link, owner or mode is left from the one before.
    fs::remove_all(Folder());
    WriteFile(Data(), good);
    WriteFile(KeyFile(), key);
    ::chmod(KeyFile().c_str(), 0600);
    ASSERT_EQ(Kept(*Started()), "abcd");  // the untouched pair holds the password
    c.tamper(*this);
    // Taken after the tampering, since the tampered state is what must survive.
    const std::string dataBefore = ReadFile(Data()), keyBefore = ReadFile(KeyFile());
    const unsigned keyModeBefore = Mode(KeyFile());

    auto setting = Started();
    EXPECT_EQ(Kept(*setting), "<none>");
    EXPECT_EQ(setting->m_nPasswordKept, 0);
    setting->ClearStoredPassword();  // nothing was entered: nothing written
    // The object is destroyed before the comparison, so a write from its destructor would show as
    // well.
    setting.reset();

    EXPECT_EQ(ReadFile(Data()), dataBefore);
    EXPECT_EQ(ReadFile(KeyFile()), keyBefore);
    // With the key missing the mode is 0 before and after, so a start must not create a new key.
    EXPECT_EQ(Mode(KeyFile()), keyModeBefore);
  }
}

TEST_F(StoredPasswordTest, ClearingForgetsOnlyWhatWasEnteredInThisRun) {
  Started()->KeepEnteredPassword("abc");
  const std::string sealed = ReadFile(Data());

  // Right after start, with the password read and none entered: the file stays as it is.
  auto restarted = Started();
  ASSERT_EQ(Kept(*restarted), "abc");
  struct stat before{}, after{};
  ::stat(Data().c_str(), &before);
  restarted->ClearStoredPassword();
  ::stat(Data().c_str(), &after);
  EXPECT_EQ(ReadFile(Data()), sealed);
  // The same inode shows that the file wasn't replaced by a new one either.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Kept(*restarted), "abc");

  // Entered in this run: forgotten, and the file becomes the bare header.
  restarted->KeepEnteredPassword("xyz");
  restarted->ClearStoredPassword();
  EXPECT_EQ(restarted->m_nPasswordKept, 0);
  EXPECT_EQ(restarted->m_nPasswordsEntered, 0);
  // The list stays in memory with an empty password, whereas the next start finds no entry and has
  // no list.
  EXPECT_EQ(Kept(*restarted), "");
  EXPECT_EQ(ReadFile(Data()), Le32(0x99776655) + Le32(0) + Le32(0) + Le32(0));
  EXPECT_EQ(Kept(*Started()), "<none>");
}

TEST_F(StoredPasswordTest, WithSaveOffTheEnteredPasswordStaysInMemoryOnly) {
  auto setting = Started();
  setting->SetSavePassword(0);
  setting->KeepEnteredPassword("mem1");
  EXPECT_EQ(Kept(*setting), "mem1");
  // With saving off the file still gets written, but as a bare header with length 0; nothing is
  // sealed, so no key is made.
  EXPECT_EQ(ReadFile(Data()), Le32(0x99776655) + Le32(0) + Le32(0) + Le32(0));
  EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(StoredPasswordTest, AnUnusableKeyIsReplacedWhenAPasswordIsWritten) {
  fs::create_directories(Folder());
  // The length is right; only the mode 0644 set next makes this key unusable.
  WriteFile(KeyFile(), std::string(32, 'k'));
  ::chmod(KeyFile().c_str(), 0644);
  Started()->KeepEnteredPassword("pw");
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  // The key needs new bytes; correcting the mode of the old one isn't enough.
  EXPECT_NE(ReadFile(KeyFile()), std::string(32, 'k'));
  EXPECT_EQ(Kept(*Started()), "pw");
}

}  // namespace
