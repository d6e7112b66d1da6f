// Monitors from XRandR and screen grabs from the root window: MIT-SHM when the server shares
// memory with us, XGetImage otherwise.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <memory>
#include <vector>

#include "area_scale.h"
#include "platform/platform.h"
#include "x11_display.h"

namespace qv::native::x11 {

namespace {

// One shared-memory image sized to the last grabbed rectangle, kept between grabs.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  // At process exit the server may already be gone: only our side of the segment is
  // dropped; the server detaches by itself when the connection closes.
  ~ShmImage() {
    if (image_ == nullptr) return;
    shmdt(info_.shmaddr);
    destroyImage();
  }

  // An image of width x height attached to the server, or null when SHM is unusable.
  XImage* get(Display* dpy, int width, int height) {
    if (unusable_) return nullptr;
    if (image_ != nullptr && width_ == width && height_ == height) return image_;
    release();
    if (!XShmQueryExtension(dpy)) {
      unusable_ = true;
      return nullptr;
    }
    const int screen = DefaultScreen(dpy);
    image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                             static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image_ == nullptr) return nullptr;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      destroyImage();
      return nullptr;
    }
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmaddr = nullptr;
      destroyImage();
      return nullptr;
    }
    info_.readOnly = False;
    bool attached = false;
    {
      ErrorTrap trap(dpy);
      attached = XShmAttach(dpy, &info_) != 0 && !trap.failed();
    }
    // Marked for removal now, so the segment goes away with the last detach even if we die.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      // A remote server cannot see our memory; stop trying.
      unusable_ = true;
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
      destroyImage();
      return nullptr;
    }
    dpy_ = dpy;
    width_ = width;
    height_ = height;
    return image_;
  }

  void release() {
    if (image_ == nullptr) return;
    if (dpy_ != nullptr) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
    }
    shmdt(info_.shmaddr);
    info_.shmaddr = nullptr;
    destroyImage();
    dpy_ = nullptr;
  }

  void reset() {
    release();
    unusable_ = false;
  }

 private:
  void destroyImage() {
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  Display* dpy_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  int width_ = 0;
  int height_ = 0;
  bool unusable_ = false;
};

// Whether the connection's server lists monitors (RandR 1.5), asked once per connection.
Display* randrCheckedFor = nullptr;
bool randrHasMonitors = false;

ShmImage& shmImage() {
  static ShmImage image;
  return image;
}

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

bool isBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

int maskShift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> maskShift(mask);
  const unsigned long max = mask >> maskShift(mask);
  return static_cast<uint8_t>(value * 255 / max);
}

// Any other visual: pixel by pixel into BGRA. Slow, but only odd servers take this path.
std::vector<uint8_t> toBgra(XImage* image) {
  std::vector<uint8_t> out(static_cast<size_t>(image->width) * image->height * 4);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      uint8_t* o = out.data() + (static_cast<size_t>(y) * image->width + x) * 4;
      o[0] = channel(p, image->blue_mask);
      o[1] = channel(p, image->green_mask);
      o[2] = channel(p, image->red_mask);
      o[3] = 0;
    }
  }
  return out;
}

std::optional<BgraImage> scaled(XImage* image, int outWidth, int outHeight) {
  BgraImage result;
  result.pixels = takeImageBuffer(static_cast<size_t>(outWidth) * outHeight * 4);
  if (!result.pixels) return std::nullopt;
  result.width = outWidth;
  result.height = outHeight;
  if (isBgrx(image)) {
    areaScaleBgra(reinterpret_cast<const uint8_t*>(image->data), image->width, image->height,
                  image->bytes_per_line, result.pixels.get(), outWidth, outHeight);
  } else {
    const std::vector<uint8_t> bgra = toBgra(image);
    areaScaleBgra(bgra.data(), image->width, image->height, image->width * 4,
                  result.pixels.get(), outWidth, outHeight);
  }
  return result;
}

}  // namespace

void releaseCaptureResources() noexcept {
  shmImage().reset();
  randrCheckedFor = nullptr;
}

}  // namespace qv::native::x11

namespace qv::native::platform {

std::vector<Rect> monitors() noexcept {
  Display* dpy = x11::display();
  if (dpy == nullptr) return {};
  try {
    std::vector<Rect> list;
    const Window root = DefaultRootWindow(dpy);
    // The version is asked once per connection; the monitors themselves on every call.
    if (x11::randrCheckedFor != dpy) {
      int eventBase = 0, errorBase = 0, major = 0, minor = 0;
      x11::randrHasMonitors = XRRQueryExtension(dpy, &eventBase, &errorBase) &&
                              XRRQueryVersion(dpy, &major, &minor) &&
                              (major > 1 || (major == 1 && minor >= 5));
      x11::randrCheckedFor = dpy;
    }
    if (x11::randrHasMonitors) {
      int count = 0;
      XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count);
      for (int i = 0; i < count; ++i) {
        list.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
      }
      if (info != nullptr) XRRFreeMonitors(info);
    }
    if (x11::connectionLostNow()) return {};
    if (list.empty()) {
      const int screen = DefaultScreen(dpy);
      list.push_back({0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
    }
    return list;
  } catch (...) {
    return {};
  }
}

std::optional<BgraImage> grab(const Rect& source, int outWidth, int outHeight) noexcept {
  Display* dpy = x11::display();
  if (dpy == nullptr || source.width() <= 0 || source.height() <= 0 || outWidth <= 0 ||
      outHeight <= 0 || outWidth > source.width() || outHeight > source.height()) {
    return std::nullopt;
  }
  try {
    const Window root = DefaultRootWindow(dpy);
    if (XImage* shared = x11::shmImage().get(dpy, source.width(), source.height())) {
      x11::ErrorTrap trap(dpy);
      // XShmGetImage waits for its reply, so an error has arrived by the time it returns.
      const bool ok = XShmGetImage(dpy, root, shared, source.left, source.top, AllPlanes) != 0;
      if (ok && !trap.failedByNow()) return x11::scaled(shared, outWidth, outHeight);
    }
    std::unique_ptr<XImage, x11::XImageDeleter> image;
    {
      x11::ErrorTrap trap(dpy);
      image.reset(XGetImage(dpy, root, source.left, source.top,
                            static_cast<unsigned>(source.width()),
                            static_cast<unsigned>(source.height()), AllPlanes, ZPixmap));
      if (trap.failed()) return std::nullopt;
    }
    if (!image) return std::nullopt;
    return x11::scaled(image.get(), outWidth, outHeight);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv::native::platform
