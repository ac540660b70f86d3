// Watches the updater's window on the X display and records, with times, what its panel shows, so
// that a script can judge the screen without looking at it itself: each time the window draws (the
// X server's damage reports on it) and every 100 ms while it is mapped, the panel's area is grabbed
// and compared with reference images, and the window's comings and goings are recorded. A slow
// machine delays the grabs but cannot hide a frame: a draw that the watcher reaches only once the
// window has gone is recorded as lost.
//
//   watch_panel --name TITLE --at X,Y --size WxH [--limit N] [--every MS]
//               --reference NAME=FILE.ppm ... --frames DIR --log FILE
//
// Log lines (times in seconds since the epoch, to the microsecond, as bash's EPOCHREALTIME):
//   ready                           the watch is on: every window mapped from now on is seen
//   mapped T WINDOW                 a window of that title was mapped by T
//   frame T0 T1 WINDOW NAME=N ...   the panel as grabbed between T0 and T1, N pixels off each NAME
//   lost T0 T1 WINDOW               a grab between T0 and T1 found the window gone
// (a frame line without NAME=N values: the window was not yet the size of the panel).
//   gone T WINDOW                   the window was unmapped or destroyed by T
//   unseen T WINDOW                 a window mapped had gone before its title could be read
//   mark T NAME                     the root window's property NAME (one beginning "_E2E_") was
//                                   set by T: what the X server did before is in the log above
// DIR/NAME.ppm is the first grab that came within N pixels of NAME (the limit, 300 by default).

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Reference
{
    std::string mName;
    std::vector<unsigned char> mRgb; // width × height × 3
    bool mSaved = false;
};

struct Options
{
    std::string mTitle;
    int mX = 0;
    int mY = 0;
    int mWidth = 0;
    int mHeight = 0;
    long mLimit = 300;
    int mEveryMs = 100;
    std::vector<Reference> mReferences;
    std::string mFrames;
    std::string mLog;
};

struct Watched
{
    bool mMapped = false;
    bool mWatched = false;
    Damage mDamage = 0;
};

int Usage()
{
    std::cerr << "Usage: watch_panel --name TITLE --at X,Y --size WxH [--limit N] [--every MS]\n"
                 "                   --reference NAME=FILE.ppm ... --frames DIR --log FILE\n";
    return 2;
}

std::string Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char text[64];
    std::snprintf(text, sizeof(text), "%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    return text;
}

long long MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A binary PPM (P6, maxval 255) of exactly the panel's size.
bool ReadPpm(const std::string& inPath, int inWidth, int inHeight, std::vector<unsigned char>& outRgb)
{
    std::ifstream in(inPath, std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    if (!in || magic != "P6" || width != inWidth || height != inHeight || maxValue != 255)
        return false;
    in.get();
    outRgb.resize(static_cast<std::size_t>(width) * height * 3);
    in.read(reinterpret_cast<char*>(outRgb.data()), static_cast<std::streamsize>(outRgb.size()));
    return static_cast<std::size_t>(in.gcount()) == outRgb.size();
}

bool WritePpm(const std::string& inPath, int inWidth, int inHeight, const std::vector<unsigned char>& inRgb)
{
    std::ofstream out(inPath, std::ios::binary | std::ios::trunc);
    out << "P6\n" << inWidth << " " << inHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(inRgb.data()), static_cast<std::streamsize>(inRgb.size()));
    return static_cast<bool>(out);
}

unsigned Channel(unsigned long inPixel, unsigned long inMask)
{
    if (inMask == 0)
        return 0;
    int shift = 0;
    while (((inMask >> shift) & 1) == 0)
        ++shift;
    const unsigned long value = (inPixel & inMask) >> shift;
    const unsigned long top = inMask >> shift;
    return static_cast<unsigned>(top == 255 ? value : value * 255 / top);
}

// The grab as 8-bit RGB.
std::vector<unsigned char> ToRgb(XImage* inImage)
{
    std::vector<unsigned char> rgb(static_cast<std::size_t>(inImage->width) * inImage->height * 3);
    std::size_t at = 0;
    for (int y = 0; y < inImage->height; ++y)
    {
        for (int x = 0; x < inImage->width; ++x)
        {
            const unsigned long pixel = XGetPixel(inImage, x, y);
            rgb[at++] = static_cast<unsigned char>(Channel(pixel, inImage->red_mask));
            rgb[at++] = static_cast<unsigned char>(Channel(pixel, inImage->green_mask));
            rgb[at++] = static_cast<unsigned char>(Channel(pixel, inImage->blue_mask));
        }
    }
    return rgb;
}

long PixelsDiffering(const std::vector<unsigned char>& inA, const std::vector<unsigned char>& inB)
{
    long count = 0;
    for (std::size_t i = 0; i + 2 < inA.size() && i + 2 < inB.size(); i += 3)
    {
        if (inA[i] != inB[i] || inA[i + 1] != inB[i + 1] || inA[i + 2] != inB[i + 2])
            ++count;
    }
    return count;
}

int IgnoreErrors(Display*, XErrorEvent*)
{
    // Windows go at any moment (a grab or a request on one that has just gone fails): the grab
    // tells of it by coming back empty.
    return 0;
}

int ConnectionLost(Display*)
{
    std::exit(0);
}

class Watcher
{
public:
    Watcher(Display* inDisplay, Options inOptions, FILE* inLog)
        : mDisplay(inDisplay), mOptions(std::move(inOptions)), mLog(inLog), mRoot(DefaultRootWindow(inDisplay)),
          mNetWmName(XInternAtom(inDisplay, "_NET_WM_NAME", False))
    {}

    bool Start()
    {
        int error = 0;
        if (!XDamageQueryExtension(mDisplay, &mDamageEvent, &error))
            return false;
        XSelectInput(mDisplay, mRoot, SubstructureNotifyMask | PropertyChangeMask);
        XSync(mDisplay, False);
        Line("ready");
        // Those there already; one mapped meanwhile is also told of by its event, and watched once.
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(mDisplay, mRoot, &root, &parent, &children, &count) != 0)
        {
            for (unsigned i = 0; i < count; ++i)
            {
                Know(children[i]);
                XWindowAttributes attributes;
                if (XGetWindowAttributes(mDisplay, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
                    Mapped(children[i]);
            }
            XFree(children);
        }
        return true;
    }

    void Run()
    {
        long long nextLook = MonotonicMs() + mOptions.mEveryMs;
        for (;;)
        {
            while (XPending(mDisplay) > 0)
            {
                XEvent event;
                XNextEvent(mDisplay, &event);
                Handle(event);
            }
            const long long now = MonotonicMs();
            if (now >= nextLook)
            {
                for (auto& entry : mWindows)
                {
                    if (entry.second.mWatched && entry.second.mMapped)
                        Grab(entry.first);
                }
                nextLook = now + mOptions.mEveryMs;
                continue;
            }
            pollfd waiting{ConnectionNumber(mDisplay), POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(nextLook - now));
        }
    }

private:
    void Line(const std::string& inText)
    {
        std::fprintf(mLog, "%s\n", inText.c_str());
        std::fflush(mLog);
    }

    void Know(::Window inWindow)
    {
        mWindows.emplace(inWindow, Watched());
        // Names come as properties, possibly after the window was made.
        XSelectInput(mDisplay, inWindow, PropertyChangeMask);
    }

    // WM_NAME or _NET_WM_NAME, whatever the text's encoding type.
    bool HasTitle(::Window inWindow)
    {
        for (Atom property : {static_cast<Atom>(XA_WM_NAME), mNetWmName})
        {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long left = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(mDisplay, inWindow, property, 0, 1024, False, AnyPropertyType, &type, &format,
                                   &items, &left, &value) != Success ||
                value == nullptr)
                continue;
            const bool same = format == 8 && mOptions.mTitle == std::string(reinterpret_cast<char*>(value), items);
            XFree(value);
            if (same)
                return true;
        }
        return false;
    }

    void Mapped(::Window inWindow)
    {
        Watched& window = mWindows[inWindow];
        window.mMapped = true;
        WatchIfTitled(inWindow);
        XWindowAttributes attributes;
        // Held up, the watcher may come to a window only once it has gone, its title unknown.
        if (!window.mWatched && XGetWindowAttributes(mDisplay, inWindow, &attributes) == 0)
            Line("unseen " + Now() + " " + std::to_string(inWindow));
    }

    void WatchIfTitled(::Window inWindow)
    {
        Watched& window = mWindows[inWindow];
        if (window.mWatched || !window.mMapped || !HasTitle(inWindow))
            return;
        window.mWatched = true;
        if (window.mDamage == 0)
            window.mDamage = XDamageCreate(mDisplay, inWindow, XDamageReportNonEmpty);
        Line("mapped " + Now() + " " + std::to_string(inWindow));
        Grab(inWindow);
    }

    void Mark(Atom inProperty)
    {
        char* name = XGetAtomName(mDisplay, inProperty);
        if (name == nullptr)
            return;
        if (std::strncmp(name, "_E2E_", 5) == 0)
            Line("mark " + Now() + " " + name);
        XFree(name);
    }

    void Gone(::Window inWindow)
    {
        auto found = mWindows.find(inWindow);
        if (found == mWindows.end())
            return;
        if (found->second.mWatched && found->second.mMapped)
            Line("gone " + Now() + " " + std::to_string(inWindow));
        found->second.mMapped = false;
        found->second.mWatched = false;
    }

    void Handle(const XEvent& inEvent)
    {
        switch (inEvent.type)
        {
        case CreateNotify:
            if (inEvent.xcreatewindow.parent == mRoot)
                Know(inEvent.xcreatewindow.window);
            return;
        case MapNotify:
            if (mWindows.count(inEvent.xmap.window) != 0)
                Mapped(inEvent.xmap.window);
            return;
        case UnmapNotify:
            Gone(inEvent.xunmap.window);
            return;
        case DestroyNotify:
            Gone(inEvent.xdestroywindow.window);
            // The damage object went with the window.
            mWindows.erase(inEvent.xdestroywindow.window);
            return;
        case PropertyNotify:
            if (inEvent.xproperty.window == mRoot)
                Mark(inEvent.xproperty.atom);
            else if (mWindows.count(inEvent.xproperty.window) != 0)
                WatchIfTitled(inEvent.xproperty.window);
            return;
        default:
            break;
        }
        if (inEvent.type == mDamageEvent + XDamageNotify)
        {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(inEvent);
            // Emptied first: a draw after this point reports again, and the grab below shows
            // everything drawn before it.
            XDamageSubtract(mDisplay, damage.damage, None, None);
            auto found = mWindows.find(damage.drawable);
            if (found != mWindows.end() && found->second.mWatched && found->second.mMapped)
                Grab(damage.drawable);
        }
    }

    void Grab(::Window inWindow)
    {
        const std::string start = Now();
        XImage* image = XGetImage(mDisplay, inWindow, mOptions.mX, mOptions.mY, static_cast<unsigned>(mOptions.mWidth),
                                  static_cast<unsigned>(mOptions.mHeight), AllPlanes, ZPixmap);
        const std::string end = Now();
        if (image == nullptr)
        {
            // Still on the screen, the window is not the size of the panel (yet): a frame of
            // something else. Otherwise it had gone.
            XWindowAttributes attributes;
            const bool shown =
                XGetWindowAttributes(mDisplay, inWindow, &attributes) != 0 && attributes.map_state == IsViewable;
            Line((shown ? "frame " : "lost ") + start + " " + end + " " + std::to_string(inWindow));
            return;
        }
        const std::vector<unsigned char> rgb = ToRgb(image);
        XDestroyImage(image);
        std::ostringstream line;
        line << "frame " << start << " " << end << " " << inWindow;
        for (Reference& reference : mOptions.mReferences)
        {
            const long differing = PixelsDiffering(rgb, reference.mRgb);
            line << " " << reference.mName << "=" << differing;
            if (differing <= mOptions.mLimit && !reference.mSaved)
                reference.mSaved =
                    WritePpm(mOptions.mFrames + "/" + reference.mName + ".ppm", mOptions.mWidth, mOptions.mHeight, rgb);
        }
        Line(line.str());
    }

    Display* mDisplay;
    Options mOptions;
    FILE* mLog;
    ::Window mRoot;
    Atom mNetWmName;
    int mDamageEvent = 0;
    std::map<::Window, Watched> mWindows;
};

} // namespace

int main(int argc, char* argv[])
{
    Options options;
    std::vector<std::pair<std::string, std::string>> references;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        if (arg == "--name")
            options.mTitle = value;
        else if (arg == "--at" && std::sscanf(value.c_str(), "%d,%d", &options.mX, &options.mY) == 2)
            continue;
        else if (arg == "--size" && std::sscanf(value.c_str(), "%dx%d", &options.mWidth, &options.mHeight) == 2)
            continue;
        else if (arg == "--limit")
            options.mLimit = std::atol(value.c_str());
        else if (arg == "--every")
            options.mEveryMs = std::atoi(value.c_str());
        else if (arg == "--reference" && value.find('=') != std::string::npos)
            references.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        else if (arg == "--frames")
            options.mFrames = value;
        else if (arg == "--log")
            options.mLog = value;
        else
            return Usage();
    }
    if (options.mTitle.empty() || options.mWidth <= 0 || options.mHeight <= 0 || options.mEveryMs <= 0 ||
        references.empty() || options.mFrames.empty() || options.mLog.empty())
        return Usage();
    for (const auto& named : references)
    {
        Reference reference;
        reference.mName = named.first;
        if (!ReadPpm(named.second, options.mWidth, options.mHeight, reference.mRgb))
        {
            std::cerr << "watch_panel: " << named.second << " is no " << options.mWidth << "x" << options.mHeight
                      << " PPM image\n";
            return 1;
        }
        options.mReferences.push_back(std::move(reference));
    }
    FILE* log = std::fopen(options.mLog.c_str(), "w");
    if (log == nullptr)
    {
        std::cerr << "watch_panel: cannot write " << options.mLog << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::cerr << "watch_panel: no display\n";
        return 1;
    }
    XSetErrorHandler(IgnoreErrors);
    XSetIOErrorHandler(ConnectionLost);
    Watcher watcher(display, std::move(options), log);
    if (!watcher.Start())
    {
        std::cerr << "watch_panel: the X server has no damage reports\n";
        return 1;
    }
    watcher.Run();
}
