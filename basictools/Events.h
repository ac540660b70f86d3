#pragma once

#include <set>

namespace Velmora {

template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

// Synchronous observer: no lock; add, remove and notify on one thread.
// A class deriving from several sources should bring each source's
// AddListener/RemoveListener/Notify in with using-declarations.
template <typename E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener) { mListeners.insert(listener); }
    void RemoveListener(IEventListener<E>* listener) { mListeners.erase(listener); }

    // Calls every listener in ascending pointer order; null entries are skipped.
    void Notify(const E& event) const
    {
        for (IEventListener<E>* listener : mListeners)
        {
            if (listener != nullptr)
                listener->OnEvent(event);
        }
    }

protected:
    std::set<IEventListener<E>*> mListeners;
};

} // namespace Velmora
