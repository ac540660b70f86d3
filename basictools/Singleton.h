#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Lazily created process-wide instance. T derives from CSingleton<T> and befriends it
// when its constructor is not public.
template <typename T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    // First use creates the instance; afterwards one atomic load and no lock.
    static T* GetInstance()
    {
        if (sCreated.load())
            return sOwner.get();
        std::lock_guard<std::mutex> lock(sMutex);
        if (!sCreated.load())
        {
            std::unique_ptr<T> instance(new T());
            sOwner = std::move(instance);
            sCreated.store(true);
        }
        return sOwner.get();
    }

    // Deletes the instance if there is one; a later GetInstance creates a fresh one.
    // Must not run while another thread still uses the instance.
    static void DestroyInstance()
    {
        if (!sCreated.load())
            return;
        std::lock_guard<std::mutex> lock(sMutex);
        if (sCreated.load())
        {
            std::unique_ptr<T> instance = std::move(sOwner);
            instance.reset();
            sCreated.store(false);
        }
    }

protected:
    CSingleton() = default;

private:
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    static inline std::unique_ptr<T> sOwner;
    static inline std::atomic<bool> sCreated{false};
    static inline std::mutex sMutex;
};
