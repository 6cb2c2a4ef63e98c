// The image subsystem's start and the bound-image cache.
#include "Fixtures.h"

using namespace lumbra_test;

namespace {

// Widens char by char, which is right for ASCII. A byte above 0x7F would not be decoded, so the
// names with such bytes go through the narrow functions.
std::u16string U16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The subsystem and its cache are global to the process, so stopping them on both sides of a test
// keeps the result independent of test order.
class LumbraCache : public testing::Test {
 protected:
  void SetUp() override {
    CLumbra::SFreeGuidPlus();
    // Made and saved while the subsystem is stopped, so loading and saving must work without
    // SInitGuidPlus.
    CLumbra img;
    MakeImage(img, 5, 4, Opaque);
    ASSERT_EQ(img.SaveToPNGFileA(good_.c_str()), 1);
  }
  void TearDown() override { CLumbra::SFreeGuidPlus(); }

  ScratchDir dir_;
  // Must stay below dir_, because members are initialised in declaration order and this one calls
  // dir_.File.
  const std::string good_ = dir_.File("skin.png");
};

}  // namespace

TEST_F(LumbraCache, NothingBeforeTheStart) {
  EXPECT_EQ(CLumbra::SCreateImage(), nullptr);
  AddBindImgW(U16(good_).c_str());
  EXPECT_EQ(LoadImgByFileW(U16(good_).c_str(), 1), nullptr);

  ASSERT_EQ(CLumbra::SInitGuidPlus(), 1);
  CLumbra* created = CLumbra::SCreateImage();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->HasPic(), 0);
  delete created;
}

TEST_F(LumbraCache, SamePathSameImage) {
  CLumbra::SInitGuidPlus();
  const std::u16string path = U16(good_);
  // A second argument of 0 looks the path up without loading; 1 loads it on a miss and keeps the
  // result.
  EXPECT_EQ(LoadImgByFileW(path.c_str(), 0), nullptr);
  CLumbra* first = LoadImgByFileW(path.c_str(), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetWidth(), 5u);
  EXPECT_EQ(LoadImgByFileW(path.c_str(), 0), first);
  EXPECT_EQ(LoadImgByFileW(path.c_str(), 1), first);
  EXPECT_EQ(LoadImgByFileA(good_.c_str(), 0), first);
  // Binding a path that is already cached must keep the existing object, since callers may hold
  // its pointer.
  AddBindImgA(good_.c_str());
  EXPECT_EQ(LoadImgByFileW(path.c_str(), 0), first);

  // Another spelling of the path is another entry.
  const std::string other = dir_.File("./skin.png");
  CLumbra* second = LoadImgByFileA(other.c_str(), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);

  CLumbra::SFreeGuidPlus();
  CLumbra::SInitGuidPlus();
  EXPECT_EQ(LoadImgByFileW(path.c_str(), 0), nullptr);
}

TEST_F(LumbraCache, UnreadableIsNotCached) {
  CLumbra::SInitGuidPlus();
  const std::string later = dir_.File("later.png");
  EXPECT_EQ(LoadImgByFileA(later.c_str(), 1), nullptr);
  WriteFile(later, {'n', 'o', 't', ' ', 'p', 'n', 'g'});
  EXPECT_EQ(LoadImgByFileA(later.c_str(), 1), nullptr);
  std::filesystem::copy_file(good_, later, std::filesystem::copy_options::overwrite_existing);
  // Succeeds only if neither failure above, missing file or bad content, was remembered for this
  // path.
  EXPECT_NE(LoadImgByFileA(later.c_str(), 1), nullptr);

  AddBindImgW(u"");
  AddBindImgW(nullptr);
  AddBindImgA(nullptr);
  EXPECT_EQ(LoadImgByFileW(u"", 1), nullptr);
  EXPECT_EQ(LoadImgByFileW(nullptr, 1), nullptr);
  EXPECT_EQ(LoadImgByFileA(nullptr, 1), nullptr);
}

TEST_F(LumbraCache, NarrowNamesKeepTheirBytes) {
  CLumbra::SInitGuidPlus();
  // Two names that are not UTF-8 and differ only there: neither may stand for the other.
  const std::string first = dir_.File("skin-\xFF\xFE.png"), second = dir_.File("skin-\xFF\xFD.png");
  std::filesystem::copy_file(good_, first);
  CLumbra direct;
  direct.LoadFileA(first.c_str());
  ASSERT_EQ(direct.HasPic(), 1);

  CLumbra* cached = LoadImgByFileA(first.c_str(), 1);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->GetWidth(), 5u);
  EXPECT_EQ(LoadImgByFileA(first.c_str(), 0), cached);
  // The second file does not exist yet. A conversion that replaced both bad bytes with the same
  // character would wrongly return the first image here.
  EXPECT_EQ(LoadImgByFileA(second.c_str(), 1), nullptr);

  std::filesystem::copy_file(good_, second);
  // Binding loads the file at once, so the lookup with 0 below finds it.
  AddBindImgA(second.c_str());
  CLumbra* other = LoadImgByFileA(second.c_str(), 0);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, cached);
}
