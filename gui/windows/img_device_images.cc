/*
 * Holds the images of the device list and decides which image and overlay a device or a rule gets.
 * Init fills the list with the fixed artwork, the category icons and the overlays, and then starts
 * the metadata client. Events of that client lead to AddDeviceImage, which adds a device's own
 * icon to the list or replaces it and remembers its indexes by DeviceKey. GetDeviceImage and
 * GetRuleDeviceImage look there first and fall back to the category icon. Compose finally turns an
 * index and an overlay number into a picture. Images are never removed from the list, so an index
 * stays valid once given out.
 */
#include "gui/windows/img_device_images.h"

#include <QPainter>
#include <cmath>

#include "foundation/yorbkit/locks.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/meta_folder_source.h"

using yorbkit::__auto_locker;

namespace {

// Device type id -> icon; index 11 also serves every larger type id.
constexpr int kCategoryIcons[12] = {228, 229, 231, 230, 236, 234, 232, 233, 235, 199, 237, 199};
constexpr int kImageSizeAt100 = 48;
constexpr int kLargeArtwork = 256;  // the size device icons are asked for above 100 %
// The client address of a shared device that no client is using.
constexpr uint32_t kNoClient = 0xFFFFFFFFu;

// Both states count as shared; the client address then decides between the connected and the
// shared overlay.
bool IsSharedState(uint32_t state) { return state == 5 || state == 9; }

}  // namespace

// The type is unsigned, so one upper bound is enough: type 3 gives icon 230, type 40 uses slot 11
// and gives 199.
int CBigImages::CategoryIcon(uint32_t deviceType) {
  return kCategoryIcons[deviceType > 11 ? 11 : deviceType];
}

// The category slots start at -1, so GetDefaultImage gives "no image" rather than a random index
// before Init has filled them.
CBigImages::CBigImages() {
  InitializeCriticalSection(&m_csList);
  InitializeCriticalSection(&m_csCache);
  InitializeCriticalSection(&m_csPending);
  InitializeCriticalSection(&m_csClient);
  for (int i = 0; i < 12; ++i) m_category[i] = m_categoryFaded[i] = -1;
}

// The client goes first, because its callback uses the cache, the pending keys and the locks that
// are taken down after it.
CBigImages::~CBigImages() {
  ReleaseMetadataClient();
  {
    // The block lets the locker go before its critical section is deleted below.
    __auto_locker cache(&m_csCache);
    cache.Lock();
    m_cache.clear();
  }
  {
    __auto_locker pending(&m_csPending);
    pending.Lock();
    m_pending.clear();
  }
  DeleteCriticalSection(&m_csList);
  DeleteCriticalSection(&m_csCache);
  DeleteCriticalSection(&m_csPending);
  DeleteCriticalSection(&m_csClient);
}

// A running client keeps the source it was created with; a new one counts from the next
// StartMetadataClient.
void CBigImages::SetMetadataSource(std::shared_ptr<IDeviceMetadataSource> source) {
  m_pSource = std::move(source);
}

// Stored without a lock and read on the metadata worker, so it has to be set before Init starts
// the client.
void CBigImages::SetDeviceRefresh(std::function<void(const DeviceKey&)> refresh) {
  m_refresh = std::move(refresh);
}

// ---- The list --------------------------------------------------------------------------

int CBigImages::ImageCount() const {
  __auto_locker list(&m_csList);
  list.Lock();
  return static_cast<int>(m_images.size());
}

QImage CBigImages::Image(int index) const {
  __auto_locker list(&m_csList);
  list.Lock();
  if (index < 0 || static_cast<size_t>(index) >= m_images.size()) return {};
  return m_images[static_cast<size_t>(index)];
}

QImage CBigImages::Compose(int image, int overlay) const { return Compose(image, overlay, 1.0); }

// Copies are kept by index and ratio in percent, so 1.5 becomes key 150 and a 48 pixel image
// becomes 72. The lock covers only the lookup and the final store; the drawing between them runs
// without it, so other threads are not held up by a rendering.
QImage CBigImages::ImageAt(int index, double ratio) const {
  const int key = static_cast<int>(std::lround(ratio * 100));
  QImage base;
  Source source{-1, false};
  {
    __auto_locker list(&m_csList);
    list.Lock();
    if (index < 0 || static_cast<size_t>(index) >= m_images.size()) return {};
    base = m_images[static_cast<size_t>(index)];
    if (key == 100) return base;
    source = m_sources[static_cast<size_t>(index)];
    auto it = m_sharp.find({index, key});
    if (it != m_sharp.end()) return it->second;
  }
  // A ratio that rounds to 0 % or less, such as 0.004, has no size to draw.
  if (key <= 0) return {};
  const int width = static_cast<int>(std::lround(base.width() * ratio));
  const int height = static_cast<int>(std::lround(base.height() * ratio));
  QImage sharp;
  // Built-in artwork has a positive icon number and is drawn again from the vector drawing. A
  // device's own icon carries -1 and falls through to the scaling below.
  if (source.nIcon > 0) {
    sharp = LoadIconScaled(width, height, source.nIcon, false);
    if (source.bFaded && !sharp.isNull()) sharp = MakeFadedIcon(sharp, width, height);
  }
  // A device's own icon comes at one size only.
  if (sharp.isNull()) sharp = base.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  __auto_locker list(&m_csList);
  list.Lock();
  m_sharp[{index, key}] = sharp;
  return sharp;
}

// The overlay number is first translated to an image index under the lock, which ends before
// ImageAt takes it again. Overlay 0 or an unknown number leaves the plain image.
QImage CBigImages::Compose(int image, int overlay, double ratio) const {
  int markIndex = -1;
  {
    __auto_locker list(&m_csList);
    list.Lock();
    auto it = m_overlays.find(overlay);
    if (overlay > 0 && it != m_overlays.end()) markIndex = it->second;
  }
  const QImage base = ImageAt(image, ratio);
  const QImage mark = markIndex >= 0 ? ImageAt(markIndex, ratio) : QImage();
  if (base.isNull()) return {};
  if (mark.isNull()) return base;
  // QPainter blends in the premultiplied format. Writing to the result detaches it, so the list's
  // own image stays as it was.
  QImage out = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.drawImage(0, 0, mark);
  p.end();
  return out;
}

// Brings an image to the list's square size and format, ignoring its proportions; a 256 x 256
// device icon ends up 48 x 48 at scale 1.0.
QImage CBigImages::ToListSize(const QImage& image) const {
  QImage img = image.convertToFormat(QImage::Format_ARGB32);
  if (img.width() == m_nImageSize && img.height() == m_nImageSize) return img;
  return img.scaled(m_nImageSize, m_nImageSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Scaling is done before the lock is taken. Image and source are appended under one lock, because
// both vectors are read with the same index.
int CBigImages::AddImage(const QImage& image, int icon, bool faded) {
  if (image.isNull()) return -1;
  QImage sized = ToListSize(image);
  __auto_locker list(&m_csList);
  list.Lock();
  m_images.push_back(std::move(sized));
  m_sources.push_back({icon, faded});
  return static_cast<int>(m_images.size()) - 1;
}

bool CBigImages::ReplaceImage(int index, const QImage& image) {
  if (image.isNull()) return false;
  QImage sized = ToListSize(image);
  __auto_locker list(&m_csList);
  list.Lock();
  if (index < 0 || static_cast<size_t>(index) >= m_images.size()) return false;
  m_images[static_cast<size_t>(index)] = std::move(sized);
  // From now on this is a device's own icon, so ImageAt must scale it and not draw artwork by
  // number.
  m_sources[static_cast<size_t>(index)] = {-1, false};
  // Drops the copies for every ratio of this index; otherwise a screen at 1.5 would go on showing
  // the old icon.
  for (auto it = m_sharp.begin(); it != m_sharp.end();) {
    it = it->first.first == index ? m_sharp.erase(it) : std::next(it);
  }
  return true;
}

// An alpha of 255 becomes 128, 128 becomes 1 and 127 becomes 0, so faint edges vanish and solid
// parts turn half transparent.
QImage CBigImages::MakeFadedIcon(const QImage& icon, int maxWidth, int maxHeight) {
  if (icon.isNull() || icon.depth() != 32) return {};
  if (icon.width() > maxWidth || icon.height() > maxHeight) return {};
  // In this format the colours are not multiplied by alpha, so alpha can be changed alone.
  QImage faded = icon.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < faded.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(faded.scanLine(y));
    for (int x = 0; x < faded.width(); ++x) {
      const int a = qAlpha(line[x]);
      line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), a >= 128 ? a - 127 : 0);
    }
  }
  return faded;
}

bool CBigImages::AddWithFaded(int icon, int* image, int* faded) {
  // The drawings are rendered at the list's size: nothing is scaled down from larger art.
  const QImage art = LoadIconScaled(m_nImageSize, m_nImageSize, icon, false);
  *image = AddImage(art, icon, false);
  if (*image < 0) return false;
  const QImage copy = MakeFadedIcon(art, m_nImageSize, m_nImageSize);
  *faded = copy.isNull() ? *image : AddImage(copy, icon, true);
  // Without a faded copy both results name the normal image, so callers never get -1 for the faded
  // one after success.
  if (*faded < 0) *faded = *image;
  return true;
}

// Adds the drawing to the list and gives it the next overlay number. fadedNumber is written only
// when withFaded is set.
bool CBigImages::AddOverlay(int icon, bool withFaded, int* number, int* fadedNumber) {
  int image = -1, faded = -1;
  if (withFaded) {
    if (!AddWithFaded(icon, &image, &faded)) return false;
  } else {
    image = AddImage(LoadIconScaled(m_nImageSize, m_nImageSize, icon, false), icon, false);
    if (image < 0) return false;
  }
  // Taken only now because AddImage takes the list lock itself. The counter and the map change
  // together under it.
  __auto_locker list(&m_csList);
  list.Lock();
  *number = m_nOverlayCounter++;
  m_overlays[*number] = image;
  if (withFaded) {
    if (faded != image) {
      *fadedNumber = m_nOverlayCounter++;
      m_overlays[*fadedNumber] = faded;
    } else {
      *fadedNumber = *number;
    }
  }
  return true;
}

bool CBigImages::Init() { return Init(GetGlobalImageScale()); }

// Sizes are settled first, then the images are added, and the client starts last because its
// events add images of those sizes. Any artwork that fails to load ends the build with false.
bool CBigImages::Init(double scale) {
  // A later main window (after the first released the client) only starts the client again.
  if (m_bInit) return m_nDevice >= 0 && StartMetadataClient();
  // Set before the work begins, so that no later call can append the artwork a second time.
  m_bInit = true;
  m_nImageSize = ScaleLength(kImageSizeAt100, scale);
  // A scale that rounds the size to 0 falls back to 48.
  if (m_nImageSize < 1) m_nImageSize = kImageSizeAt100;
  // At scale 1.0 both sizes are 48. At 1.5 the list uses 72 and device icons are asked for at 256,
  // then scaled down by ToListSize.
  m_nLoadSize = m_nImageSize <= kImageSizeAt100 ? m_nImageSize : kLargeArtwork;

  if (!AddWithFaded(kIconDevice, &m_nDevice, &m_nDeviceFaded)) return false;
  m_nPort = AddImage(LoadIconScaled(m_nImageSize, m_nImageSize, kIconPort, false), kIconPort);
  if (m_nPort < 0) return false;
  m_nClientConnected = AddImage(
      LoadIconScaled(m_nImageSize, m_nImageSize, kIconClientConnected, false), kIconClientConnected);
  if (m_nClientConnected < 0) return false;
  m_nClientOther = AddImage(LoadIconScaled(m_nImageSize, m_nImageSize, kIconClientOther, false),
                            kIconClientOther);
  if (m_nClientOther < 0) return false;

  // Category icons in table order; the generic device icon is reused, not added again.
  for (int type = 0; type < 12; ++type) {
    // Slots 9 and 11 hold the generic icon, which is why it must be loaded before this loop.
    if (kCategoryIcons[type] == kIconDevice) {
      m_category[type] = m_nDevice;
      m_categoryFaded[type] = m_nDeviceFaded;
      continue;
    }
    if (!AddWithFaded(kCategoryIcons[type], &m_category[type], &m_categoryFaded[type])) return false;
  }

  // The connected overlay has no faded form, since rules never show it. With all faded copies
  // made, the numbers run 1 connected, 2 and 3 prevented, 4 and 5 shared, 6 and 7 postponed.
  int unused = 0;
  if (!AddOverlay(kIconConnected, false, &m_nOvConnected, &unused)) return false;
  if (!AddOverlay(kIconPrevented, true, &m_nOvPrevented, &m_nOvPreventedFaded)) return false;
  if (!AddOverlay(kIconShared, true, &m_nOvShared, &m_nOvSharedFaded)) return false;
  if (!AddOverlay(kIconPostponed, true, &m_nOvPostponed, &m_nOvPostponedFaded)) return false;

  return StartMetadataClient();
}

// Does nothing when a client is already running. The lock spans check and creation, so two callers
// cannot each start one.
bool CBigImages::StartMetadataClient() {
  __auto_locker lock(&m_csClient);
  lock.Lock();
  if (m_pClient.load()) return true;
  if (!m_pSource) m_pSource = MakeFolderMetadataSource();
  auto* client = new CDeviceMetadataClient(m_pSource);
  if (!client->Start()) {
    client->Stop();
    client->Release();
    return false;
  }
  client->RegisterCallback(&CBigImages::OnMetadataEvent, this);
  // Published only after it has started. AddDeviceImage takes the same lock, so an event on the
  // worker that comes in before this line waits and then finds the client.
  m_pClient.store(client);
  return true;
}

// The exchange hands the pointer to one caller only; a second call finds null and returns. Stop
// runs outside the lock, because the worker may be in AddDeviceImage waiting for that lock, and a
// Stop that waits for the worker would then hang.
void CBigImages::ReleaseMetadataClient() {
  CDeviceMetadataClient* client;
  {
    __auto_locker lock(&m_csClient);
    lock.Lock();
    client = m_pClient.exchange(nullptr);
  }
  if (!client) return;
  client->Stop();
  client->Release();
}

// ---- Choices ---------------------------------------------------------------------------

int CBigImages::GetDefaultImage(uint32_t deviceType, bool faded) const {
  const uint32_t slot = deviceType > 11 ? 11 : deviceType;
  return faded ? m_categoryFaded[slot] : m_category[slot];
}

int CBigImages::GetIconImage(int icon) const {
  switch (icon) {
    case kIconDevice: return m_nDevice;
    case kIconPort: return m_nPort;
    case kIconClientConnected: return m_nClientConnected;
    case kIconClientOther: return m_nClientOther;
    default: return -1;
  }
}

// Numbers start at 1, so 0 can stand for no overlay. The connected overlay ignores faded.
int CBigImages::GetOverlayNumber(int icon, bool faded) const {
  switch (icon) {
    case kIconConnected: return m_nOvConnected;
    case kIconPrevented: return faded ? m_nOvPreventedFaded : m_nOvPrevented;
    case kIconShared: return faded ? m_nOvSharedFaded : m_nOvShared;
    case kIconPostponed: return faded ? m_nOvPostponedFaded : m_nOvPostponed;
    default: return 0;
  }
}

void CBigImages::GetDeviceImage(const ApiDeviceRecord& record, bool prevented, int* image,
                                int* overlay) {
  const DeviceKey key{record.wVid, record.wPid, record.wRevision};
  *image = FindDeviceImage(&key, false);
  if (*image == -1) *image = GetDefaultImage(record.dwDeviceType, false);
  // The order sets the priority: a shared device shows connected or shared even when prevented is
  // set, and a device in state 6 that is prevented shows prevented, not postponed.
  if (IsSharedState(record.dwState)) {
    *overlay = record.dwClientAddress != kNoClient ? m_nOvConnected : m_nOvShared;
  } else if (prevented) {
    *overlay = m_nOvPrevented;
  } else if (record.dwState == 6) {
    *overlay = m_nOvPostponed;
  } else {
    *overlay = 0;
  }
}

void CBigImages::GetRuleDeviceImage(const ApiRuleRecord& rule, uint32_t deviceType, int* image,
                                    int* overlay) {
  const DeviceKey key{rule.wVid, rule.wPid, rule.wRevision};
  *image = FindDeviceImage(&key, true);
  // Rules use faded images and overlays throughout, also in this fallback to the category icon.
  if (*image == -1) *image = GetDefaultImage(deviceType, true);
  // A share value of 1 gives postponed or shared depending on dwPostponeShare, 2 gives prevented,
  // and other values give no overlay.
  if (rule.bShare == 1) {
    *overlay = rule.dwPostponeShare != 0 ? m_nOvPostponedFaded : m_nOvSharedFaded;
  } else if (rule.bShare == 2) {
    *overlay = m_nOvPreventedFaded;
  } else {
    *overlay = 0;
  }
}

// ---- Device-specific icons -------------------------------------------------------------

int CBigImages::FindDeviceImage(const DeviceKey* key, bool faded) {
  // A null key counts as a miss, like an unknown one, and -1 sends the caller to the category
  // icon.
  if (!key) return -1;
  __auto_locker cache(&m_csCache);
  cache.Lock();
  auto it = m_cache.find(*key);
  if (it == m_cache.end()) return -1;
  return faded ? it->second.nFaded : it->second.nImage;
}

// Makes sure the cache has the device's own icon; true means it has one. Without force a cached
// icon is enough, with force the client is asked again.
bool CBigImages::AddDeviceImage(const DeviceKey& key, bool force) {
  CDeviceMetadataClient* client;
  {
    __auto_locker lock(&m_csClient);
    lock.Lock();
    client = m_pClient.load();
    if (!client) return false;
    client->AddRef();  // a release by the main window meanwhile cannot free it under us
  }
  // Gives the reference back on every return below. It is declared before the cache locker, so the
  // cache lock is already released when the client may go away.
  struct Ref {
    CDeviceMetadataClient* c;
    ~Ref() { c->Release(); }
  } ref{client};

  // A removed key was noted by OnMetadataEvent; the first plain call for it uses up the note and
  // reads the icon anew. The block ends before the cache lock is taken, so the two are never held
  // together.
  if (!force) {
    __auto_locker pending(&m_csPending);
    pending.Lock();
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (*it == key) {
        m_pending.erase(it);
        force = true;
        break;
      }
    }
  }

  __auto_locker cache(&m_csCache);
  cache.Lock();
  auto it = m_cache.find(key);
  if (it != m_cache.end() && !force) return true;
  const QImage icon = client->ExtractDeviceIcon(key, m_nLoadSize, m_nLoadSize);
  if (icon.isNull()) {
    // Only the cache entry goes; the images stay in the list, so rows that still carry their
    // indexes remain valid, and the next lookup falls back to the category icon.
    if (it != m_cache.end()) m_cache.erase(it);
    return false;
  }
  const QImage faded = MakeFadedIcon(icon, m_nLoadSize, m_nLoadSize);
  if (it == m_cache.end()) {
    Pair pair;
    pair.nImage = AddImage(icon);
    if (pair.nImage < 0) return false;
    pair.nFaded = faded.isNull() ? pair.nImage : AddImage(faded);
    if (pair.nFaded < 0) pair.nFaded = pair.nImage;
    m_cache.emplace(key, pair);
    return true;
  }
  // Replaced in place: rows that show these indexes need no change.
  if (!ReplaceImage(it->second.nImage, icon)) return false;
  // When both share one index, the replacement above has served both. Otherwise the faded image
  // follows, or takes the plain icon if no faded copy could be made.
  if (it->second.nFaded != it->second.nImage) {
    if (!ReplaceImage(it->second.nFaded, faded.isNull() ? icon : faded)) return false;
  }
  return true;
}

// The context is the object that StartMetadataClient registered. A change is read at once, while a
// removal only notes the key, so the old icon stays until the device is next added.
void CBigImages::OnMetadataEvent(int event, const DeviceKey* key, void* context) {
  auto* self = static_cast<CBigImages*>(context);
  if (!self || !key) return;
  if (event == CDeviceMetadataClient::kEventChanged) {
    self->AddDeviceImage(*key, true);
    // Called even if no icon was found, since the row must then go back to its category icon. No
    // lock of this class is held here, so the refresh can look up images.
    if (self->m_refresh) self->m_refresh(*key);
  } else if (event == CDeviceMetadataClient::kEventRemoved) {
    __auto_locker pending(&self->m_csPending);
    pending.Lock();
    self->m_pending.push_back(*key);
  }
}

// Initialising the local static is thread-safe, so the first call may come from any thread.
CBigImages& GetBigImages() {
  static CBigImages* images = new CBigImages();
  return *images;
}
