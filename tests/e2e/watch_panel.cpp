// Watches the updater's window on the X display and records, for a script to judge, when its panel
// was drawn, what it showed and when the window went. Every draw on the screen is taken from the X
// server's damage reports on the root window, which carry the server's own time; they wait in the
// connection while the watcher is held up, so a slow machine makes the record late but leaves it as
// the server saw it. Each draw in a watched window's panel is followed by a grab of the panel, which
// is compared with reference images.
//
//   watch_panel --name TITLE --at X,Y --size WxH [--limit N]
//               --reference NAME=FILE.ppm ... --frames DIR --log FILE
//
// The lines come in the order in which the X server did what they tell: a frame shows every draw
// above it and none below it. T is the server's time in milliseconds.
//   ready                     the watch is on: every window mapped and every draw from now on is here
//   mapped WINDOW             a top-level window was mapped
//   titled WINDOW             that window has the title watched: its panel is grabbed after each draw
//   unseen WINDOW             that window had gone before its title could be read
//   draw T WINDOW             the server drew in the panel's area of the mapped WINDOW (a line for each
//                             window the draw touched)
//   draw T -                  it drew where no mapped window's panel is (the screen behind a window
//                             that went, for one: the server draws it as the window goes)
//   frame WINDOW NAME=N ...   a grab of the panel, N pixels off each reference NAME (a line without
//                             values: the window was not the size of the panel)
//   lost WINDOW               a grab found the window gone
//   gone WINDOW               the window was unmapped or destroyed (the server's time of it is that of
//                             the next line with a time)
//   mark T NAME               the root window's property NAME (one beginning "_E2E_") was set at T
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
    std::vector<Reference> mReferences;
    std::string mFrames;
    std::string mLog;
};

// A top-level window as the server's events have told of it so far.
struct TopLevel
{
    int mX = 0; // of the inside of its border, on the root window
    int mY = 0;
    bool mMapped = false;
    bool mTitled = false;
};

int Usage()
{
    std::cerr << "Usage: watch_panel --name TITLE --at X,Y --size WxH [--limit N]\n"
                 "                   --reference NAME=FILE.ppm ... --frames DIR --log FILE\n";
    return 2;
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
    // Windows go at any moment (a grab or a request on one that has just gone fails): the request
    // tells of it by failing.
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
        // Every draw, one report each: a report of the root window covers every window on it.
        XDamageCreate(mDisplay, mRoot, XDamageReportRawRectangles);
        XSync(mDisplay, False);
        Line("ready");
        // Those there already; one mapped meanwhile is also told of by its event.
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(mDisplay, mRoot, &root, &parent, &children, &count) != 0)
        {
            for (unsigned i = 0; i < count; ++i)
            {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(mDisplay, children[i], &attributes) == 0)
                    continue;
                Know(children[i], attributes.x + attributes.border_width, attributes.y + attributes.border_width);
                if (attributes.map_state == IsViewable)
                    Mapped(children[i]);
            }
            XFree(children);
        }
        return true;
    }

    void Run()
    {
        for (;;)
        {
            while (XPending(mDisplay) > 0)
            {
                XEvent event;
                XNextEvent(mDisplay, &event);
                Handle(event);
            }
            if (!mDrawnOn.empty())
            {
                Grab(*mDrawnOn.begin());
                continue;
            }
            pollfd waiting{ConnectionNumber(mDisplay), POLLIN, 0};
            ::poll(&waiting, 1, -1);
        }
    }

private:
    void Line(const std::string& inText)
    {
        std::fprintf(mLog, "%s\n", inText.c_str());
        std::fflush(mLog);
    }

    void Know(::Window inWindow, int inX, int inY)
    {
        TopLevel& window = mWindows[inWindow];
        window.mX = inX;
        window.mY = inY;
        // Names come as properties, possibly after the window was made.
        XSelectInput(mDisplay, inWindow, PropertyChangeMask);
    }

    // WM_NAME or _NET_WM_NAME, whatever the text's encoding type; false when the window has gone.
    bool ReadTitle(::Window inWindow, bool& outSame)
    {
        outSame = false;
        bool read = false;
        for (Atom property : {static_cast<Atom>(XA_WM_NAME), mNetWmName})
        {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long left = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(mDisplay, inWindow, property, 0, 1024, False, AnyPropertyType, &type, &format,
                                   &items, &left, &value) != Success)
                continue;
            read = true;
            if (value == nullptr)
                continue;
            outSame = outSame || (format == 8 && mOptions.mTitle == std::string(reinterpret_cast<char*>(value), items));
            XFree(value);
        }
        return read;
    }

    void Mapped(::Window inWindow)
    {
        TopLevel& window = mWindows[inWindow];
        window.mMapped = true;
        Line("mapped " + std::to_string(inWindow));
        CheckTitle(inWindow, true);
    }

    void CheckTitle(::Window inWindow, bool inJustMapped)
    {
        TopLevel& window = mWindows[inWindow];
        if (window.mTitled || !window.mMapped)
            return;
        bool same = false;
        if (!ReadTitle(inWindow, same))
        {
            // Held up, the watcher may come to a window only once it has gone; its draws are here all the same.
            if (inJustMapped)
                Line("unseen " + std::to_string(inWindow));
            return;
        }
        if (!same)
            return;
        window.mTitled = true;
        Line("titled " + std::to_string(inWindow));
        mDrawnOn.insert(inWindow);
    }

    void Mark(Atom inProperty, Time inTime)
    {
        char* name = XGetAtomName(mDisplay, inProperty);
        if (name == nullptr)
            return;
        if (std::strncmp(name, "_E2E_", 5) == 0)
            Line("mark " + std::to_string(inTime) + " " + name);
        XFree(name);
    }

    void Gone(::Window inWindow)
    {
        auto found = mWindows.find(inWindow);
        if (found == mWindows.end() || !found->second.mMapped)
            return;
        Line("gone " + std::to_string(inWindow));
        found->second.mMapped = false;
        mDrawnOn.erase(inWindow);
    }

    void Drawn(const XDamageNotifyEvent& inDamage)
    {
        const XRectangle& area = inDamage.area;
        const std::string at = std::to_string(inDamage.timestamp);
        bool inPanel = false;
        for (auto& entry : mWindows)
        {
            const TopLevel& window = entry.second;
            const int left = window.mX + mOptions.mX;
            const int top = window.mY + mOptions.mY;
            if (!window.mMapped || area.x >= left + mOptions.mWidth || area.x + area.width <= left ||
                area.y >= top + mOptions.mHeight || area.y + area.height <= top)
                continue;
            inPanel = true;
            Line("draw " + at + " " + std::to_string(entry.first));
            if (window.mTitled)
                mDrawnOn.insert(entry.first);
        }
        if (!inPanel)
            Line("draw " + at + " -");
    }

    void Handle(const XEvent& inEvent)
    {
        switch (inEvent.type)
        {
        case CreateNotify:
            if (inEvent.xcreatewindow.parent == mRoot)
                Know(inEvent.xcreatewindow.window, inEvent.xcreatewindow.x + inEvent.xcreatewindow.border_width,
                     inEvent.xcreatewindow.y + inEvent.xcreatewindow.border_width);
            return;
        case ConfigureNotify: {
            auto found = mWindows.find(inEvent.xconfigure.window);
            if (found != mWindows.end())
            {
                found->second.mX = inEvent.xconfigure.x + inEvent.xconfigure.border_width;
                found->second.mY = inEvent.xconfigure.y + inEvent.xconfigure.border_width;
            }
            return;
        }
        case MapNotify:
            if (mWindows.count(inEvent.xmap.window) != 0)
                Mapped(inEvent.xmap.window);
            return;
        case UnmapNotify:
            Gone(inEvent.xunmap.window);
            return;
        case DestroyNotify:
            Gone(inEvent.xdestroywindow.window);
            mWindows.erase(inEvent.xdestroywindow.window);
            return;
        case PropertyNotify:
            if (inEvent.xproperty.window == mRoot)
                Mark(inEvent.xproperty.atom, inEvent.xproperty.time);
            else if (mWindows.count(inEvent.xproperty.window) != 0)
                CheckTitle(inEvent.xproperty.window, false);
            return;
        default:
            break;
        }
        if (inEvent.type == mDamageEvent + XDamageNotify)
            Drawn(reinterpret_cast<const XDamageNotifyEvent&>(inEvent));
    }

    void Grab(::Window inWindow)
    {
        const unsigned long request = NextRequest(mDisplay);
        XImage* image = XGetImage(mDisplay, inWindow, mOptions.mX, mOptions.mY, static_cast<unsigned>(mOptions.mWidth),
                                  static_cast<unsigned>(mOptions.mHeight), AllPlanes, ZPixmap);
        bool shown = image != nullptr;
        if (image == nullptr)
        {
            // Still on the screen, the window is not the size of the panel (yet): a frame of
            // something else. Otherwise it had gone.
            XWindowAttributes attributes;
            shown = XGetWindowAttributes(mDisplay, inWindow, &attributes) != 0 && attributes.map_state == IsViewable;
        }
        // What the server did before it took the grab comes first: an event carries the number of
        // the last request of ours that the server had begun when it sent it.
        while (XEventsQueued(mDisplay, QueuedAfterReading) > 0)
        {
            XEvent event;
            XPeekEvent(mDisplay, &event);
            if (event.xany.serial >= request)
                break;
            XNextEvent(mDisplay, &event);
            Handle(event);
        }
        mDrawnOn.erase(inWindow);
        if (image == nullptr)
        {
            Line((shown ? "frame " : "lost ") + std::to_string(inWindow));
            return;
        }
        const std::vector<unsigned char> rgb = ToRgb(image);
        XDestroyImage(image);
        std::ostringstream line;
        line << "frame " << inWindow;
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
    std::map<::Window, TopLevel> mWindows;
    // Titled windows drawn on since their last grab.
    std::set<::Window> mDrawnOn;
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
        else if (arg == "--reference" && value.find('=') != std::string::npos)
            references.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        else if (arg == "--frames")
            options.mFrames = value;
        else if (arg == "--log")
            options.mLog = value;
        else
            return Usage();
    }
    if (options.mTitle.empty() || options.mWidth <= 0 || options.mHeight <= 0 || references.empty() ||
        options.mFrames.empty() || options.mLog.empty())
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
