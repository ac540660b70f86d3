/*
 * Tests the event source and listener templates. Listeners register by pointer and are held in a
 * set, so adding one twice is harmless and a single removal detaches it. Notify calls every
 * listener synchronously in ascending address order and passes each of them a reference to the
 * same event object. A null pointer may be added without breaking delivery, and one class may
 * derive from several EventSource instantiations. Recorder logs each event's address and text, and
 * also appends itself to the global gOrder.
 */
#include "basictools/Events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Ping
{
    std::string mText;
};

// Shared by all Recorders so that a test can read the call order across listeners. It is cleared
// before use.
std::vector<const void*> gOrder;

class Recorder : public Velmora::IEventListener<Ping>
{
public:
    void OnEvent(const Ping& event) override
    {
        // Storing the address lets a test show that the listener got the caller's own object, not
        // a copy.
        received.push_back(&event);
        texts.push_back(event.mText);
        gOrder.push_back(this);
    }
    std::vector<const Ping*> received;
    std::vector<std::string> texts;
};

// Two event types from one object, as the update manager does.
struct Pong
{
    int mValue = 0;
};

class TwoKinds : public Velmora::EventSource<Ping>, public Velmora::EventSource<Pong>
{
public:
    using Velmora::EventSource<Ping>::AddListener;
    using Velmora::EventSource<Pong>::AddListener;
    using Velmora::EventSource<Ping>::Notify;
    using Velmora::EventSource<Pong>::Notify;
};

class PongCounter : public Velmora::IEventListener<Pong>
{
public:
    void OnEvent(const Pong& event) override { total += event.mValue; }
    int total = 0;
};

// Shows how many entries the listener set holds.
class CountingSource : public Velmora::EventSource<Ping>
{
public:
    // mListeners is the source's protected listener set, and its size is the number of registered
    // entries.
    std::size_t ListenerCount() const { return mListeners.size(); }
};

TEST(Events, NoListenersDoesNothing)
{
    CountingSource source;
    source.Notify(Ping{"nobody"});
    // Notifying with no listener leaves the set empty and stores nothing for later.
    EXPECT_EQ(source.ListenerCount(), 0u);

    // Nothing was kept for a listener that comes later, and one that has left hears nothing.
    Recorder late;
    source.AddListener(&late);
    source.Notify(Ping{"later"});
    EXPECT_EQ(late.texts, std::vector<std::string>{"later"});
    source.RemoveListener(&late);
    source.Notify(Ping{"gone"});
    EXPECT_EQ(late.texts, std::vector<std::string>{"later"});
    EXPECT_EQ(source.ListenerCount(), 0u);
}

TEST(Events, ListenerAddedTwiceIsCalledOnce)
{
    Velmora::EventSource<Ping> source;
    Recorder recorder;
    source.AddListener(&recorder);
    source.AddListener(&recorder);
    source.Notify(Ping{"one"});
    EXPECT_EQ(recorder.texts, std::vector<std::string>{"one"});

    source.RemoveListener(&recorder); // one removal detaches it
    source.Notify(Ping{"two"});
    EXPECT_EQ(recorder.texts, std::vector<std::string>{"one"});
    source.RemoveListener(&recorder); // not there: no change
}

TEST(Events, ListenersGetTheSameEventInAscendingAddressOrder)
{
    // An array gives two listeners with a known address order: pair[0] lies below pair[1].
    Recorder pair[2];
    Recorder* low = &pair[0];
    Recorder* high = &pair[1];
    Velmora::EventSource<Ping> source;
    source.AddListener(high); // subscription order is not the call order
    source.AddListener(low);
    gOrder.clear();
    const Ping ping{"hello"};
    source.Notify(ping);
    ASSERT_EQ(gOrder.size(), 2u);
    EXPECT_EQ(gOrder[0], low);
    EXPECT_EQ(gOrder[1], high);
    ASSERT_EQ(low->received.size(), 1u);
    ASSERT_EQ(high->received.size(), 1u);
    // Both listeners saw the address of ping itself, so the event was passed by reference and not
    // copied.
    EXPECT_EQ(low->received[0], &ping);
    EXPECT_EQ(high->received[0], &ping);
}

TEST(Events, NullListenerIsSkipped)
{
    Velmora::EventSource<Ping> source;
    Recorder recorder;
    source.AddListener(nullptr);
    source.AddListener(&recorder);
    source.Notify(Ping{"x"});
    EXPECT_EQ(recorder.texts.size(), 1u);
}

TEST(Events, OneObjectSourceOfSeveralTypes)
{
    TwoKinds source;
    Recorder pings;
    PongCounter pongs;
    source.AddListener(&pings);
    source.AddListener(&pongs);
    // The Pong values 5 and 2 add up to 7, while the Ping listener sees only "p", so each event
    // type reaches only its own listeners.
    source.Notify(Pong{5});
    source.Notify(Ping{"p"});
    source.Notify(Pong{2});
    EXPECT_EQ(pongs.total, 7);
    EXPECT_EQ(pings.texts, std::vector<std::string>{"p"});
}

} // namespace
