// Monitors from XRandR and screen grabs from the root window: MIT-SHM when the server shares
// memory with us, XGetImage otherwise.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <memory>
#include <new>
#include <vector>

#include "area_scale.h"
#include "platform/platform.h"
#include "x11_display.h"

namespace qv::native::x11 {

namespace {

// A shared-memory image the server writes grabs into. A grab at full size hands the segment
// itself out as the image's pixels (no copy); while an image holds it, the segment is "lent"
// and the next grab takes another one, so the diff reference and anything else a caller keeps
// is never overwritten.
struct Segment {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  int width = 0;
  int height = 0;
  bool lent = false;
  bool orphaned = false;  // the pool let go of it while lent: freed when it comes back
};

// Two serve the usual grab-and-compare; one more covers a caller holding an extra image.
constexpr int kMaxSegments = 3;

// Plain globals (nothing to destroy at exit): images dying late only touch heap segments.
Segment* segments[kMaxSegments] = {};
Display* segmentsDisplay = nullptr;
bool shmUnusable = false;

void destroySegment(Segment* segment) noexcept {
  if (segment->info.shmaddr != nullptr) shmdt(segment->info.shmaddr);
  if (segment->image != nullptr) {
    segment->image->data = nullptr;
    segment->image->obdata = nullptr;  // points into the segment record, not Xlib's to free
    XDestroyImage(segment->image);
  }
  delete segment;
}

// Detaches from the server; the memory stays ours until destroySegment.
void detachSegment(Segment* segment) noexcept {
  if (segmentsDisplay != nullptr) XShmDetach(segmentsDisplay, &segment->info);
}

// Called by an image that lets go of a segment's pixels.
void giveBackSegment(void* token) noexcept {
  auto* segment = static_cast<Segment*>(token);
  if (segment->orphaned) {
    destroySegment(segment);
  } else {
    segment->lent = false;
  }
}

// A new segment of width x height attached to the server, or null (and SHM marked unusable
// when the server cannot see our memory).
Segment* createSegment(Display* dpy, int width, int height) noexcept {
  if (!XShmQueryExtension(dpy)) {
    shmUnusable = true;
    return nullptr;
  }
  auto* segment = new (std::nothrow) Segment;
  if (segment == nullptr) return nullptr;
  const int screen = DefaultScreen(dpy);
  segment->image = XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                                   static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                                   nullptr, &segment->info, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height));
  if (segment->image == nullptr) {
    destroySegment(segment);
    return nullptr;
  }
  segment->info.shmid = shmget(IPC_PRIVATE,
                               static_cast<size_t>(segment->image->bytes_per_line) * height,
                               IPC_CREAT | 0600);
  if (segment->info.shmid < 0) {
    destroySegment(segment);
    return nullptr;
  }
  void* address = shmat(segment->info.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    destroySegment(segment);
    return nullptr;
  }
  segment->info.shmaddr = segment->image->data = static_cast<char*>(address);
  segment->info.readOnly = False;
  bool attached = false;
  {
    ErrorTrap trap(dpy);
    attached = XShmAttach(dpy, &segment->info) != 0 && !trap.failed();
  }
  // Marked for removal now, so the segment goes away with the last detach even if we die.
  shmctl(segment->info.shmid, IPC_RMID, nullptr);
  if (!attached) {
    // A remote server cannot see our memory; stop trying.
    shmUnusable = true;
    destroySegment(segment);
    return nullptr;
  }
  segment->width = width;
  segment->height = height;
  return segment;
}

// Drops every segment: free ones now, lent ones when their image lets go.
void releaseSegments() noexcept {
  bool detached = false;
  for (Segment*& segment : segments) {
    if (segment == nullptr) continue;
    detachSegment(segment);
    detached = true;
    if (segment->lent) {
      segment->orphaned = true;
    } else {
      destroySegment(segment);
    }
    segment = nullptr;
  }
  if (detached && segmentsDisplay != nullptr) XSync(segmentsDisplay, False);
  segmentsDisplay = nullptr;
}

// A free segment of width x height for the next grab, or null when SHM is unusable or every
// segment is lent.
Segment* freeSegment(Display* dpy, int width, int height) noexcept {
  if (shmUnusable) return nullptr;
  if (segmentsDisplay != dpy) releaseSegments();
  segmentsDisplay = dpy;
  Segment** spare = nullptr;
  for (Segment*& segment : segments) {
    if (segment == nullptr) {
      if (spare == nullptr) spare = &segment;
      continue;
    }
    if (segment->lent) continue;
    if (segment->width == width && segment->height == height) return segment;
    // Another size (a new monitor or scale): make room for this one.
    detachSegment(segment);
    XSync(dpy, False);
    destroySegment(segment);
    segment = nullptr;
    if (spare == nullptr) spare = &segment;
  }
  if (spare == nullptr) return nullptr;
  *spare = createSegment(dpy, width, height);
  return *spare;
}

// Whether the connection's server lists monitors (RandR 1.5), asked once per connection.
Display* randrCheckedFor = nullptr;
bool randrHasMonitors = false;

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

// The grab in `segment` as an image: the segment itself when its rows are already the
// image's layout, else a scaled or converted copy (the segment stays free for the next grab).
std::optional<BgraImage> fromSegment(Segment* segment, int outWidth, int outHeight) {
  XImage* image = segment->image;
  if (outWidth != image->width || outHeight != image->height || !isBgrx(image) ||
      image->bytes_per_line != image->width * 4) {
    return scaled(image, outWidth, outHeight);
  }
  BgraImage result;
  result.pixels = ImagePixels(reinterpret_cast<uint8_t*>(image->data), giveBackSegment, segment);
  result.width = outWidth;
  result.height = outHeight;
  segment->lent = true;
  return result;
}

}  // namespace

void releaseCaptureResources() noexcept {
  releaseSegments();
  shmUnusable = false;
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
    if (x11::Segment* shared = x11::freeSegment(dpy, source.width(), source.height())) {
      x11::ErrorTrap trap(dpy);
      // XShmGetImage waits for its reply, so an error has arrived by the time it returns.
      const bool ok =
          XShmGetImage(dpy, root, shared->image, source.left, source.top, AllPlanes) != 0;
      if (ok && !trap.failedByNow()) return x11::fromSegment(shared, outWidth, outHeight);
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
