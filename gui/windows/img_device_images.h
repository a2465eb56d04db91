// CBigImages: the one image list behind the device list: the large icons of the rows, the
// overlays that mark a device's sharing state, faded variants for devices that are not
// plugged in, and a cache of device-specific icons that the device metadata client finds for
// a device's DeviceKey. The built-in images are drawn from the scalable artwork at the list's
// size, and again at 1.5 or 2 device pixels per pixel when a screen asks for that.
//
// Images are addressed by index, overlays by their overlay number (1-based, 0 none), as the
// rows carry them. Pixmap() draws an image with its overlay for the list (user-interface
// thread); everything else may be called on any thread.
//
// Threads and locks: AddDeviceImage and FindDeviceImage run on the API library's callback
// thread (through the model), on the metadata client's worker (OnMetadataEvent) and on the
// user-interface thread. The icon cache is used only under the cache lock, the pending keys
// only under the pending lock, never both at once; the images themselves sit behind the
// list lock, which is taken innermost and held only to read or write one image.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "foundation/apiwire/api_wire.h"
#include "gui/app/shell_model_view.h"
#include "gui/windows/img_device_key.h"
#include "gui/windows/meta_metadata_client.h"
#include "pal/sync.h"

class CBigImages {
 public:
  // Icon numbers of the list's fixed images; the port and callback-connection icons are the
  // rows' own (ShellIcon).
  enum : int {
    kIconDevice = 199,
    kIconConnected = 201,
    kIconShared = 202,
    kIconPrevented = 244,
    kIconPostponed = 274,
  };
  // Device type id -> category icon (type ids above 11 use the slot of 11).
  static int CategoryIcon(uint32_t deviceType);

  CBigImages();
  ~CBigImages();
  CBigImages(const CBigImages&) = delete;
  CBigImages& operator=(const CBigImages&) = delete;

  // Where device-specific icons come from; set before Init (the default reads icon files of
  // the program folder, see meta_folder_source.h).
  void SetMetadataSource(std::shared_ptr<IDeviceMetadataSource> source);
  // Called when a device's icon data changed and its row should be built again (the main
  // frame points it at CShellDataModel::RefreshDeviceByIds). Called on the metadata worker.
  void SetDeviceRefresh(std::function<void(const DeviceKey&)> refresh);

  // Builds the list at the global image scale and starts the metadata client; false when an
  // image cannot be loaded or the client does not start. The list is built once; a later call
  // starts a released client again (with the source set meanwhile).
  bool Init();
  bool Init(double scale);
  // Stops and releases the metadata client (the main window does this when it closes).
  void ReleaseMetadataClient();

  int ImageSize() const { return m_nImageSize; }
  // The size a device's own icon is asked for (then brought to ImageSize).
  int LoadSize() const { return m_nLoadSize; }
  int ImageCount() const;
  // A copy of the image at an index (null for a bad index).
  QImage Image(int index) const;
  // The image of an index with the overlay of an overlay number drawn over it.
  QImage Compose(int image, int overlay) const;
  // The same for a screen with ratio device pixels per logical pixel: ImageSize() x ratio
  // pixels, the built-in artwork drawn afresh at that size (device icons are scaled).
  QImage Compose(int image, int overlay, double ratio) const;
  // The image of an index at ratio (as above); null for a bad index.
  QImage ImageAt(int index, double ratio) const;
  // The same as a pixmap (user-interface thread).
  QPixmap Pixmap(int image, int overlay) const { return QPixmap::fromImage(Compose(image, overlay)); }

  int GetDefaultImage(uint32_t deviceType, bool faded) const;
  int FindDeviceImage(const DeviceKey* key, bool faded);
  bool AddDeviceImage(const DeviceKey& key, bool force);
  // Image index of a fixed icon (199, 200, 252, 253), -1 for others.
  int GetIconImage(int icon) const;
  // Overlay number of an overlay icon (201, 202, 244, 274; faded for 202, 244, 274), 0 none.
  int GetOverlayNumber(int icon, bool faded) const;
  void GetDeviceImage(const ApiDeviceRecord& record, bool prevented, int* image, int* overlay);
  void GetRuleDeviceImage(const ApiRuleRecord& rule, uint32_t deviceType, int* image, int* overlay);

  // The metadata client's callback.
  static void OnMetadataEvent(int event, const DeviceKey* key, void* context);

  // A faded copy: colours kept, alpha a -> a - 127 for a >= 128, else 0. Null when the icon
  // is not a 32-bit image of at most maxWidth x maxHeight.
  static QImage MakeFadedIcon(const QImage& icon, int maxWidth, int maxHeight);

 private:
  struct Pair {
    int nImage;
    int nFaded;
  };
  bool StartMetadataClient();
  // -1 on failure; icon is the artwork the image was drawn from (-1 a device icon), faded
  // whether it is the faded copy.
  int AddImage(const QImage& image, int icon = -1, bool faded = false);
  bool ReplaceImage(int index, const QImage& image);
  QImage ToListSize(const QImage& image) const;
  bool AddWithFaded(int icon, int* image, int* faded);
  bool AddOverlay(int icon, bool withFaded, int* number, int* fadedNumber);

  int m_nLoadSize = 48;
  int m_nImageSize = 48;
  bool m_bInit = false;
  int m_nDevice = -1, m_nDeviceFaded = -1;
  int m_nPort = -1;
  int m_nClientConnected = -1, m_nClientOther = -1;
  int m_nOvConnected = 0, m_nOvPrevented = 0, m_nOvPreventedFaded = 0, m_nOvShared = 0,
      m_nOvSharedFaded = 0, m_nOvPostponed = 0, m_nOvPostponedFaded = 0;
  int m_category[12];
  int m_categoryFaded[12];
  int m_nOverlayCounter = 1;

  struct Source {
    int nIcon;
    bool bFaded;
  };
  mutable CRITICAL_SECTION m_csList;
  std::vector<QImage> m_images;           // m_csList
  std::vector<Source> m_sources;          // m_csList: where each image came from
  mutable std::map<std::pair<int, int>, QImage> m_sharp;  // m_csList: (index, ratio x 100)
  std::map<int, int> m_overlays;          // m_csList: overlay number -> image index

  CRITICAL_SECTION m_csCache;
  std::map<DeviceKey, Pair> m_cache;      // m_csCache
  CRITICAL_SECTION m_csPending;
  std::list<DeviceKey> m_pending;         // m_csPending

  std::shared_ptr<IDeviceMetadataSource> m_pSource;
  std::function<void(const DeviceKey&)> m_refresh;
  std::atomic<CDeviceMetadataClient*> m_pClient{nullptr};
  CRITICAL_SECTION m_csClient;  // serialises creating, using and releasing the client
};

// The program's one instance (never destroyed).
CBigImages& GetBigImages();
