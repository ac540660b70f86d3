#pragma once

#include <set>

namespace Velmora {

template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& inEvent) = 0;
};

// Synchronous observer: no lock; add, remove and notify on one thread.
// A class that is a source of several kinds of event derives from EventSources.
template <typename E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* inListener) { mListeners.insert(inListener); }
    void RemoveListener(IEventListener<E>* inListener) { mListeners.erase(inListener); }

    // Calls every listener in ascending pointer order; null entries are skipped.
    void Notify(const E& inEvent) const
    {
        for (IEventListener<E>* listener : mListeners)
        {
            if (listener != nullptr)
                listener->OnEvent(inEvent);
        }
    }

protected:
    std::set<IEventListener<E>*> mListeners;
};

// Several sources in one: AddListener, RemoveListener and Notify pick the source by event type.
template <typename... Events>
class EventSources : public EventSource<Events>...
{
public:
    using EventSource<Events>::AddListener...;
    using EventSource<Events>::RemoveListener...;
    using EventSource<Events>::Notify...;
};

} // namespace Velmora
