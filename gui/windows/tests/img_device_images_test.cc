// The device images: the scale rule, the artwork, the list's layout at two scales, the
// category and overlay choices as tables, the faded copies, and the cache of device icons fed
// by the metadata client (through a scripted source), with a screenshot of the image strip.
#include <gtest/gtest.h>

#include <QPainter>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "gui/windows/img_device_images.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/tests/img_test_support.h"
#include "pal/testing/testing.h"

namespace {

using imgtest::FakeSource;
using imgtest::Instance;

// Checks the icon loading functions and CBigImages through their public results. The plain tests
// call free functions and static members; the fixture's tests share one CBigImages that reads its
// metadata from a scripted FakeSource. The source is set first, then Init builds the built-in
// images and starts the metadata client, and AddDeviceImage can then fetch icons by device key.
// The lookups return indexes into one image list, which Image, ImageAt and Compose draw from. The
// global image scale outlives a single call, so tests that override it set it back with 0.
// MaxAlpha returns the highest alpha in an image, 0 for a null one, which tells drawn, faded and
// empty icons apart.
int MaxAlpha(const QImage& image) {
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  int m = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) m = std::max(m, qAlpha(img.pixel(x, y)));
  return m;
}

// The halves are the telling rows: 3 x 1.5 = 4.5 gives 5 and 150 x 1.75 = 262.5 gives 263, where
// rounding to even would give 4 and 262. 7 x 1.1 = 7.7 shows that the result is not cut off.
TEST(ImageScaleTest, LengthsRoundHalfUp) {
  struct Case {
    int length;
    double scale;
    int expected;
  } cases[] = {
      {48, 1.0, 48},  {48, 1.25, 60}, {48, 1.5, 72},  {48, 1.75, 84}, {48, 2.0, 96},
      {16, 1.25, 20}, {16, 1.5, 24},  {256, 1.5, 384}, {3, 1.5, 5},   {5, 1.5, 8},
      {1, 1.5, 2},    {7, 1.1, 8},    {400, 1.25, 500}, {150, 1.75, 263}, {0, 2.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleLength(c.length, c.scale), c.expected) << c.length << " x " << c.scale;
  }
}

TEST(ImageScaleTest, ScalingOffOrOverriddenScale) {
  imgtest::App();
  SetGlobalImageScale(1.5);
  EXPECT_DOUBLE_EQ(GetGlobalImageScale(), 1.5);
  // Switching scaling off beats the override of 1.5 that is still set, so the scale reads 1.0.
  SetImageScalingEnabled(false);
  EXPECT_DOUBLE_EQ(GetGlobalImageScale(), 1.0);
  SetImageScalingEnabled(true);
  // Zero removes the override. The scale then comes from the environment, so the test can only ask
  // that it is positive.
  SetGlobalImageScale(0);
  EXPECT_GT(GetGlobalImageScale(), 0.0);
}

TEST(IconArtworkTest, EveryIconIsADrawingRenderedAtTheWantedSize) {
  imgtest::App();
  // The device and state images and the glyphs alike: any size is rendered from the drawing.
  for (int id : {128, 199, 201, 202, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 244, 252,
                 253, 257, 258, 274}) {
    EXPECT_TRUE(HasIconArtwork(id)) << id;
    for (int size : {24, 48, 72, 256}) {
      EXPECT_EQ(LoadIconScaled(size, size, id, false).size(), QSize(size, size)) << id << " " << size;
    }
  }
  // An unknown number gives a null image or icon, with no substitute drawing.
  EXPECT_FALSE(HasIconArtwork(999));
  EXPECT_TRUE(LoadIconScaled(48, 48, 999, false).isNull());
  EXPECT_TRUE(LoadIconScaledMulti(48, 48, 999, false).isNull());

  SetGlobalImageScale(1.5);
  // The last argument decides whether the global scale applies: with 1.5 set, 256 becomes 384 and
  // 16 becomes 24, while false leaves 16 as it is.
  EXPECT_EQ(LoadIconScaled(256, 256, 128, true).size(), QSize(384, 384));
  EXPECT_EQ(LoadIconScaled(16, 16, 128, true).size(), QSize(24, 24));
  EXPECT_EQ(LoadIconScaled(16, 16, 128, false).size(), QSize(16, 16));
  // The scale applies once; the copies for more device pixels come on top of it.
  const QIcon multi = LoadIconScaledMulti(32, 32, 128, true);
  // 32 x 1.5 = 48 is the size in logical pixels. A device ratio of 1.5 then gives 48 x 1.5 = 72.
  // Had the scale been applied twice, the copy at ratio 1.0 would already be 72.
  EXPECT_EQ(multi.pixmap(QSize(48, 48), 1.0).size(), QSize(48, 48));
  EXPECT_EQ(multi.pixmap(QSize(48, 48), 1.5).size(), QSize(72, 72));
  SetGlobalImageScale(0);
  const QImage icon = LoadIconScaled(48, 48, 199, false);
  EXPECT_EQ(icon.format(), QImage::Format_ARGB32);
  EXPECT_EQ(MaxAlpha(icon), 255);
  // A larger rendering is drawn afresh, not the small one enlarged.
  const QImage large = LoadIconScaled(72, 72, 199, false);
  EXPECT_NE(large, icon.scaled(72, 72, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// Every icon number the windows ask for has artwork that draws something at 16 and at 24
// pixels: no window shows an empty icon.
TEST(IconArtworkTest, EveryIconTheWindowsUseIsDrawn) {
  imgtest::App();
  const int ids[] = {128, 166, 196, 197, 198, 199, 200, 201, 202, 211, 228, 229, 230, 231, 232,
                     233, 234, 235, 236, 237, 244, 250, 252, 253, 255, 256, 257, 258, 271, 272,
                     273, 274, 1136, 2015, 2016, 2017, 2018};
  for (int id : ids) {
    EXPECT_TRUE(HasIconArtwork(id)) << id;
    for (int size : {16, 24}) {
      const QImage image = LoadIconScaled(size, size, id, false);
      // Stops the test here on a null image, since the size and alpha checks below would only
      // repeat the same failure.
      ASSERT_FALSE(image.isNull()) << id << " at " << size;
      EXPECT_EQ(image.size(), QSize(size, size)) << id;
      EXPECT_GT(MaxAlpha(image), 100) << id << " at " << size;
    }
    const QIcon icon = ScaledIcon(id, 16);
    EXPECT_FALSE(icon.isNull()) << id;
  }
  // Every drawing gives sharp copies for 1.5 and 2 device pixels per pixel.
  for (int id : ids) {
    const QIcon icon = ScaledIcon(id, 16);
    EXPECT_EQ(icon.pixmap(QSize(16, 16), 1.5).size(), QSize(24, 24)) << id;
    EXPECT_EQ(icon.pixmap(QSize(16, 16), 2.0).size(), QSize(32, 32)) << id;
    // The copy for ratio 1.5 must equal the 24-pixel rendering pixel for pixel. QImage equality
    // compares the format too, hence the conversion to the format LoadIconScaled returns.
    EXPECT_EQ(icon.pixmap(QSize(16, 16), 1.5).toImage().convertToFormat(QImage::Format_ARGB32),
              LoadIconScaled(24, 24, id, false)) << id;
  }
}

// The faded alpha is the old one less 127, held at 0: 255 gives 128, 200 gives 73, and both 127
// and 1 give 0.
TEST(FadedIconTest, AlphaFallsBy127AndColoursStay) {
  struct Case {
    int alpha;
    int faded;
  } cases[] = {{255, 128}, {254, 127}, {200, 73}, {128, 1}, {127, 0}, {1, 0}, {0, 0}};
  // One row with a pixel for each case, so column i belongs to cases[i]. At 7 x 1 it also shows
  // that an icon smaller than the 48 x 48 limit is accepted.
  QImage icon(static_cast<int>(std::size(cases)), 1, QImage::Format_ARGB32);
  for (size_t i = 0; i < std::size(cases); ++i) {
    icon.setPixel(static_cast<int>(i), 0, qRgba(10, 120, 230, cases[i].alpha));
  }
  const QImage faded = CBigImages::MakeFadedIcon(icon, 48, 48);
  ASSERT_FALSE(faded.isNull());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QRgb p = faded.pixel(static_cast<int>(i), 0);
    EXPECT_EQ(qAlpha(p), cases[i].faded) << cases[i].alpha;
    // Pixels that fade to alpha 0, such as 127, must still keep their colour, which holds only
    // while the colours are not premultiplied. Input that was transparent from the start is left
    // out.
    if (cases[i].alpha > 0) {
      EXPECT_EQ(qRed(p), 10);
      EXPECT_EQ(qGreen(p), 120);
      EXPECT_EQ(qBlue(p), 230);
    }
  }
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 255);  // the icon handed in is unchanged
  // Larger than the load size, or not 32 bits a pixel: no copy.
  EXPECT_TRUE(CBigImages::MakeFadedIcon(QImage(49, 48, QImage::Format_ARGB32), 48, 48).isNull());
  EXPECT_TRUE(CBigImages::MakeFadedIcon(QImage(16, 16, QImage::Format_RGB16), 48, 48).isNull());
  EXPECT_TRUE(CBigImages::MakeFadedIcon(QImage(), 48, 48).isNull());
}

// The device type is the index into the expected icons. Types 9 and 11 have no drawing of their
// own and share the general device icon 199.
TEST(CategoryTableTest, DeviceTypeToIcon) {
  const int expected[] = {228, 229, 231, 230, 236, 234, 232, 233, 235, 199, 237, 199};
  for (uint32_t type = 0; type < 12; ++type) {
    EXPECT_EQ(CBigImages::CategoryIcon(type), expected[type]) << type;
  }
  // 12 is the first value past the table, and 0xFFFFFFFF would become -1 as a signed index. Both
  // must fall back to 199 instead of reading outside the table.
  EXPECT_EQ(CBigImages::CategoryIcon(12), 199);
  EXPECT_EQ(CBigImages::CategoryIcon(255), 199);
  EXPECT_EQ(CBigImages::CategoryIcon(0xFFFFFFFFu), 199);
}

// Init is left to each test, so a test can first choose the scale, install a refresh callback or
// make the source fail. images_ is declared after the source and the instances and is therefore
// destroyed before them.
class BigImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imgtest::App();
    source_ = std::make_shared<FakeSource>();
    mouse_ = Instance(u"USB\\VID_046D&PID_C52B&REV_1211", u"/icons/mouse.ico");
    pad_ = Instance(u"USB\\VID_046D&PID_C21D&REV_0100", u"/icons/pad.ico");
    source_->SetInstances({mouse_, pad_});
    // Plain colours make it possible to tell from a single pixel which device's icon an image
    // holds.
    source_->SetIcon(u"/icons/mouse.ico", Qt::red);
    source_->SetIcon(u"/icons/pad.ico", Qt::blue);
    images_.SetMetadataSource(source_);
  }

  kvtest::ScopedRoot root_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<imgtest::FakeInstance> mouse_, pad_;
  CBigImages images_;
  // The keys carry the same vendor, product and revision numbers as the hardware ids in SetUp;
  // they must stay in step, or the lookups find no instance.
  const DeviceKey mouseKey_{0x046D, 0xC52B, 0x1211};
  const DeviceKey padKey_{0x046D, 0xC21D, 0x0100};
};

// The image size is 48 times the scale. Up to scale 1 the icons are loaded at that size, above it
// at 256: 1.25 gives images of 60 loaded at 256, while 0.5 gives 24 for both.
TEST_F(BigImagesTest, SizesFollowTheScale) {
  struct Case {
    double scale;
    int image;
    int load;
  } cases[] = {{1.0, 48, 48}, {1.25, 60, 256}, {1.5, 72, 256}, {2.0, 96, 256}, {0.5, 24, 24}};
  for (const Case& c : cases) {
    auto source = std::make_shared<FakeSource>();
    CBigImages images;
    images.SetMetadataSource(source);
    ASSERT_TRUE(images.Init(c.scale)) << c.scale;
    EXPECT_EQ(images.ImageSize(), c.image) << c.scale;
    EXPECT_EQ(images.LoadSize(), c.load) << c.scale;
    EXPECT_EQ(images.Image(0).size(), QSize(c.image, c.image)) << c.scale;
    images.ReleaseMetadataClient();
  }
}

TEST_F(BigImagesTest, ListLayoutCategoriesAndOverlays) {
  ASSERT_TRUE(images_.Init(1.0));
  // Device icon and its faded copy, port, two client icons, ten categories with faded copies
  // (199 reused), seven overlay images.
  EXPECT_EQ(images_.ImageCount(), 2 + 3 + 20 + 7);
  const int device = images_.GetIconImage(199);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(images_.GetIconImage(200), 2);
  EXPECT_EQ(images_.GetIconImage(252), 3);
  EXPECT_EQ(images_.GetIconImage(253), 4);
  // 228 is in the list as a category image, but GetIconImage does not find it; category images are
  // reached by device type through GetDefaultImage.
  EXPECT_EQ(images_.GetIconImage(228), -1);
  for (uint32_t type : {9u, 11u, 12u, 255u}) {
    EXPECT_EQ(images_.GetDefaultImage(type, false), device) << type;
    EXPECT_EQ(images_.GetDefaultImage(type, true), 1) << type;
  }
  // insert reports false for an index already seen, so the ten types must yield twenty different
  // indexes, normal and faded.
  std::set<int> seen;
  for (uint32_t type = 0; type <= 10; ++type) {
    // Type 9 shares the images of icon 199, which the loop above has checked.
    if (type == 9) continue;
    const int normal = images_.GetDefaultImage(type, false);
    const int faded = images_.GetDefaultImage(type, true);
    EXPECT_TRUE(seen.insert(normal).second) << type;
    EXPECT_TRUE(seen.insert(faded).second) << type;
    EXPECT_EQ(MaxAlpha(images_.Image(normal)), 255) << type;
    // Fading takes 127 off, so a fully opaque pixel ends at 255 - 127 = 128 and nothing may be
    // above that.
    EXPECT_LE(MaxAlpha(images_.Image(faded)), 128) << type;
  }
  // Overlay numbers in the order the list registers them.
  EXPECT_EQ(images_.GetOverlayNumber(201, false), 1);
  EXPECT_EQ(images_.GetOverlayNumber(244, false), 2);
  EXPECT_EQ(images_.GetOverlayNumber(244, true), 3);
  EXPECT_EQ(images_.GetOverlayNumber(202, false), 4);
  EXPECT_EQ(images_.GetOverlayNumber(202, true), 5);
  EXPECT_EQ(images_.GetOverlayNumber(274, false), 6);
  EXPECT_EQ(images_.GetOverlayNumber(274, true), 7);
  // 0 means no overlay, here for an icon that is in the list but is not an overlay.
  EXPECT_EQ(images_.GetOverlayNumber(199, false), 0);
  // An overlay is drawn over the image: the composed image differs from the bare one.
  EXPECT_NE(images_.Compose(device, 1), images_.Compose(device, 0).convertToFormat(
                                            QImage::Format_ARGB32_Premultiplied));
  // With overlay 0 Compose returns the image as it is, format included.
  EXPECT_EQ(images_.Compose(device, 0), images_.Image(device));
  EXPECT_TRUE(images_.Compose(999, 0).isNull());
}

// The state picks the rule. In 5 and 9 a client gives 201 and no client gives 202, whether
// prevented or not. In 6, 7 and 10 a prevented device gets 244. State 6 otherwise gets 274, and
// the remaining rows get no overlay, even state 3 with a client.
TEST_F(BigImagesTest, DeviceRowImageAndOverlayByState) {
  ASSERT_TRUE(images_.Init(1.0));
  struct Case {
    uint32_t state;
    bool client;
    bool prevented;
    int overlayIcon;  // 0 none
  } cases[] = {
      {5, false, false, 202}, {5, true, false, 201}, {9, true, false, 201}, {9, false, false, 202},
      {5, false, true, 202},  {7, false, true, 244}, {6, false, false, 274}, {6, false, true, 244},
      {7, false, false, 0},   {3, true, false, 0},   {10, false, true, 244}, {11, false, false, 0},
  };
  for (const Case& c : cases) {
    ApiDeviceRecord record;
    std::memset(&record, 0, sizeof(record));
    // No icon was added for this device, so the row must fall back to the category image of type
    // 3.
    record.wVid = 0x1234;
    record.wPid = 0x5678;
    record.dwState = c.state;
    record.dwDeviceType = 3;
    record.dwClientAddress = c.client ? 0x0100007Fu : 0xFFFFFFFFu;
    // Starting from -1 exposes an output that was never written, since 0 is a valid result for
    // both.
    int image = -1, overlay = -1;
    images_.GetDeviceImage(record, c.prevented, &image, &overlay);
    EXPECT_EQ(image, images_.GetDefaultImage(3, false)) << c.state;
    EXPECT_EQ(overlay, c.overlayIcon ? images_.GetOverlayNumber(c.overlayIcon, false) : 0)
        << "state " << c.state << " client " << c.client << " prevented " << c.prevented;
  }
}

// Share action 1 gives 202, or 274 when postponed; action 2 gives 244 either way; 0 and 3 give no
// overlay.
TEST_F(BigImagesTest, RuleRowImageAndOverlayByShareAction) {
  ASSERT_TRUE(images_.Init(1.0));
  struct Case {
    uint8_t share;
    uint32_t postpone;
    int overlayIcon;
  } cases[] = {{1, 0, 202}, {1, 1, 274}, {2, 0, 244}, {2, 1, 244}, {0, 0, 0}, {3, 0, 0}};
  for (const Case& c : cases) {
    ApiRuleRecord rule;
    std::memset(&rule, 0, sizeof(rule));
    rule.wVid = 0x1234;
    rule.bShare = c.share;
    rule.dwPostponeShare = c.postpone;
    int image = -1, overlay = -1;
    // The device type is passed beside the rule. Rule rows use the faded category image and the
    // faded overlay variants, unlike the device rows above.
    images_.GetRuleDeviceImage(rule, 6, &image, &overlay);
    EXPECT_EQ(image, images_.GetDefaultImage(6, true));
    EXPECT_EQ(overlay, c.overlayIcon ? images_.GetOverlayNumber(c.overlayIcon, true) : 0)
        << int(c.share) << "/" << c.postpone;
  }
}

TEST_F(BigImagesTest, DeviceIconsAreCachedPerKey) {
  EXPECT_FALSE(images_.AddDeviceImage(mouseKey_, false));  // no client before Init
  ASSERT_TRUE(images_.Init(1.0));
  // A key that is not cached and a null key both give -1, so callers can test for one value.
  EXPECT_EQ(images_.FindDeviceImage(&mouseKey_, false), -1);
  EXPECT_EQ(images_.FindDeviceImage(nullptr, false), -1);
  ASSERT_TRUE(images_.AddDeviceImage(mouseKey_, false));
  ASSERT_TRUE(images_.AddDeviceImage(padKey_, false));
  const int mouse = images_.FindDeviceImage(&mouseKey_, false);
  const int pad = images_.FindDeviceImage(&padKey_, false);
  // The indexes must be valid before they are used to fetch images below.
  ASSERT_GE(mouse, 0);
  ASSERT_GE(pad, 0);
  EXPECT_NE(mouse, pad);
  EXPECT_EQ(images_.Image(mouse).pixelColor(24, 24), QColor(Qt::red));
  EXPECT_EQ(images_.Image(pad).pixelColor(24, 24), QColor(Qt::blue));
  const int mouseFaded = images_.FindDeviceImage(&mouseKey_, true);
  EXPECT_NE(mouseFaded, mouse);
  // The faded copy is stored as an image of its own: the opaque icon's alpha of 255 becomes 128.
  EXPECT_EQ(qAlpha(images_.Image(mouseFaded).pixel(24, 24)), 128);

  // A cached key is not looked up again unless forced.
  const size_t loads = source_->loaded().size();
  EXPECT_TRUE(images_.AddDeviceImage(mouseKey_, false));
  // The source records its loads, so an unchanged count proves that the second call was answered
  // from the cache.
  EXPECT_EQ(source_->loaded().size(), loads);
  // A device whose icon is unknown keeps its category image.
  const DeviceKey unknown{0x1111, 0x2222, 0x0001};
  EXPECT_FALSE(images_.AddDeviceImage(unknown, true));
  EXPECT_EQ(images_.FindDeviceImage(&unknown, false), -1);

  ApiDeviceRecord record;
  std::memset(&record, 0, sizeof(record));
  record.wVid = mouseKey_.wVid;
  record.wPid = mouseKey_.wPid;
  record.wRevision = mouseKey_.wRevision;
  record.dwState = 7;
  record.dwDeviceType = 1;
  record.dwClientAddress = 0xFFFFFFFFu;
  int image = -1, overlay = -1;
  images_.GetDeviceImage(record, false, &image, &overlay);
  // The record's vendor, product and revision lead to the cached icon, which takes precedence over
  // the category image of type 1.
  EXPECT_EQ(image, mouse);
}

TEST_F(BigImagesTest, ChangedMetadataReplacesInPlaceAndRefreshesTheRow) {
  std::mutex lock;
  std::vector<DeviceKey> refreshed;
  images_.SetDeviceRefresh([&](const DeviceKey& key) {
    // The notification is handled on a worker thread, so the callback and the waiting test share
    // the list under the lock.
    std::lock_guard<std::mutex> l(lock);
    refreshed.push_back(key);
  });
  ASSERT_TRUE(images_.Init(1.0));
  ASSERT_TRUE(images_.AddDeviceImage(mouseKey_, false));
  const int mouse = images_.FindDeviceImage(&mouseKey_, false);
  const int count = images_.ImageCount();

  source_->SetIcon(u"/icons/mouse.ico", Qt::green);
  // The sink is the receiver registered with the source when Init started it; calling it plays the
  // part of the metadata service.
  IMetadataNotification* sink = source_->Sink();
  ASSERT_NE(sink, nullptr);
  // The new icon is in place before the change is announced, so the fetch that follows finds the
  // green one.
  sink->OnUpdate(MetadataAction::kChange, mouse_);
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return !refreshed.empty();
  }));
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_TRUE(refreshed[0] == mouseKey_);
  }
  // The icon is replaced under its old index and the list does not grow, so an index handed out
  // earlier stays valid and shows the new picture.
  EXPECT_EQ(images_.FindDeviceImage(&mouseKey_, false), mouse);
  EXPECT_EQ(images_.ImageCount(), count);
  EXPECT_EQ(images_.Image(mouse).pixelColor(24, 24), QColor(Qt::green));
}

TEST_F(BigImagesTest, RemovedDeviceIsFetchedAfreshNextTime) {
  ASSERT_TRUE(images_.Init(1.0));
  ASSERT_TRUE(images_.AddDeviceImage(padKey_, false));
  source_->SetIcon(u"/icons/pad.ico", Qt::yellow);
  source_->Sink()->OnUpdate(MetadataAction::kRemove, pad_);
  // The removal is queued for the worker; the next (unforced) row build fetches again.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    // Until the worker has dropped the entry this call is a cache hit and the icon stays blue, so
    // the call is repeated on every pass.
    images_.AddDeviceImage(padKey_, false);
    return images_.Image(images_.FindDeviceImage(&padKey_, false)).pixelColor(24, 24) ==
           QColor(Qt::yellow);
  }));
  // When the device's icon is gone, a forced fetch drops the cached one.
  source_->SetInstances({mouse_});
  // Forcing asks the source even though the icon is cached. Since the device is no longer there,
  // the call fails and the old icon is removed as well.
  EXPECT_FALSE(images_.AddDeviceImage(padKey_, true));
  EXPECT_EQ(images_.FindDeviceImage(&padKey_, false), -1);
}

TEST_F(BigImagesTest, BuiltInImagesAreDrawnAfreshForMorePixelsPerPixel) {
  ASSERT_TRUE(images_.Init(1.0));
  ASSERT_TRUE(images_.AddDeviceImage(mouseKey_, false));
  const int device = images_.GetIconImage(199);
  // Type 7 maps to icon 233, whose drawing the faded comparison below starts from.
  const int fadedPrinter = images_.GetDefaultImage(7, true);
  const int mouse = images_.FindDeviceImage(&mouseKey_, false);
  for (double ratio : {1.5, 2.0}) {
    // 72 and 96 are exact, so the cast cuts nothing off.
    const int px = static_cast<int>(48 * ratio);
    const QImage sharp = images_.ImageAt(device, ratio);
    EXPECT_EQ(sharp, LoadIconScaled(px, px, 199, false)) << ratio;
    EXPECT_NE(sharp, images_.Image(device).scaled(px, px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    // The fresh drawing is faded after rendering. The size limit grows with it, because 72 pixels
    // would be refused against a limit of 48.
    EXPECT_EQ(images_.ImageAt(fadedPrinter, ratio),
              CBigImages::MakeFadedIcon(LoadIconScaled(px, px, 233, false), px, px)) << ratio;
    // The overlay is drawn at the same ratio over the image.
    const QImage composed = images_.Compose(device, images_.GetOverlayNumber(201, false), ratio);
    EXPECT_EQ(composed.size(), QSize(px, px));
    // The conversion brings both images to one format; otherwise they would count as different
    // even if no overlay had been drawn.
    EXPECT_NE(composed.convertToFormat(QImage::Format_ARGB32), sharp);
    // A device's own icon comes at one size: it is enlarged.
    EXPECT_EQ(images_.ImageAt(mouse, ratio).size(), QSize(px, px));
  }
  EXPECT_EQ(images_.ImageAt(device, 1.0), images_.Image(device));
  // The count is one past the last index and gives a null image.
  EXPECT_TRUE(images_.ImageAt(images_.ImageCount(), 1.5).isNull());
}

TEST_F(BigImagesTest, FailedMetadataStartFailsInit) {
  source_->result = IDeviceMetadataSource::ExecuteResult::kFailed;
  EXPECT_FALSE(images_.Init(1.0));
  // The built-in images do not depend on the metadata client, so a window can still show category
  // icons after Init has failed.
  EXPECT_GT(images_.ImageCount(), 0);  // the built-in images are there
  EXPECT_FALSE(images_.AddDeviceImage(mouseKey_, true));
}

// Every image of the list with each overlay, at scale 1 and 1.5 (the list built at that
// scale), and the list at scale 1 drawn for 1.5 device pixels per pixel.
void SaveStrip(CBigImages& images, double ratio, const std::string& name) {
  // The edge of a tile in real pixels: 48 at ratio 1.5 gives 72, the same as a list built at scale
  // 1.5 and drawn at ratio 1.
  const int n = static_cast<int>(std::lround(images.ImageSize() * ratio));
  struct Tile {
    int image;
    int overlay;
  };
  std::vector<Tile> tiles;
  for (int i = 0; i < images.ImageCount(); ++i) tiles.push_back({i, 0});
  const int device = images.GetIconImage(199);
  // Overlays come in matching pairs with their images: the normal device image takes the normal
  // variants, the faded category image below the faded ones.
  for (int icon : {201, 202, 244, 274}) tiles.push_back({device, images.GetOverlayNumber(icon, false)});
  for (int icon : {202, 244, 274})
    tiles.push_back({images.GetDefaultImage(6, true), images.GetOverlayNumber(icon, true)});
  const int perRow = 12;
  // Rounds up so that a part-filled last row gets its space: the 32 built-in images and 7 overlay
  // tiles make 39, and (39 + 11) / 12 gives 4 rows.
  const int rows = static_cast<int>((tiles.size() + perRow - 1) / perRow);
  QImage strip((n + 8) * perRow, (n + 8) * rows, QImage::Format_ARGB32_Premultiplied);
  strip.fill(QColor(250, 250, 250));
  QPainter p(&strip);
  for (size_t i = 0; i < tiles.size(); ++i) {
    // A cell is 8 pixels wider than its image, and the offset of 4 leaves an equal margin on both
    // sides.
    const int x = static_cast<int>(i % perRow) * (n + 8) + 4;
    const int y = static_cast<int>(i / perRow) * (n + 8) + 4;
    const QImage image = images.Compose(tiles[i].image, tiles[i].overlay, ratio);
    // A failed assertion leaves only this function, not the test that called it.
    ASSERT_EQ(image.size(), QSize(n, n)) << i;
    p.drawImage(x, y, image);
  }
  // Painting has to end before the strip is saved, so that the file holds everything drawn.
  p.end();
  ASSERT_TRUE(strip.save(QString::fromStdString(kvtest::ArtifactsDir() + "/" + name + ".png")));
}

// The first and third pictures both have 72-pixel tiles, so a list built at 1.5 can be compared
// with one built at 1.0 and drawn for 1.5. Only the first also contains a device's own icon.
TEST_F(BigImagesTest, ScreenshotOfTheImageStrip) {
  ASSERT_TRUE(images_.Init(1.5));
  ASSERT_TRUE(images_.AddDeviceImage(mouseKey_, false));
  SaveStrip(images_, 1.0, "device_images_strip");
  auto source = std::make_shared<FakeSource>();
  CBigImages atOne;
  atOne.SetMetadataSource(source);
  ASSERT_TRUE(atOne.Init(1.0));
  SaveStrip(atOne, 1.0, "device_images_strip_at100");
  SaveStrip(atOne, 1.5, "device_images_strip_at100_drawn_at150");
  atOne.ReleaseMetadataClient();
}

}  // namespace
