#pragma once

#include "basictools/Singleton.h"
#include "updatemanager/src/install/Installer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace Velmora {
namespace UpdateManager {

// Bounded lock-free ring of installer pointers for one producer thread and one consumer thread.
// The pointers are not owned. One slot always stays free, so at most 128 entries are held.
class InstallerRing
{
public:
    static constexpr std::size_t kSlotCount = 129;
    static constexpr std::size_t kCapacity = kSlotCount - 1;

    InstallerRing();

    // Producer side. False when the ring is full.
    bool Push(Installer* inInstaller);
    // Consumer side. Null when the ring is empty.
    Installer* Pop();
    // Either side.
    bool IsEmpty() const;

private:
    static std::size_t Next(std::size_t inIndex) { return (inIndex + 1) % kSlotCount; }

    // Producer and consumer indices on separate cache lines.
    alignas(64) std::atomic<std::size_t> mWriteIndex{0};
    alignas(64) std::atomic<std::size_t> mReadIndex{0};
    alignas(64) Installer* mSlots[kSlotCount];
};

// The one install worker. The message thread pushes installers whose status is
// "install in progress" or "uninstall in progress"; the worker runs the job, writes its outcome
// into the installer (the status last) and hands it back on the finished ring.
class InstallThread : public CSingleton<InstallThread>
{
    friend class CSingleton<InstallThread>;

public:
    // Stops the worker between jobs and joins it; installers still queued are dropped.
    ~InstallThread() override;

    // Queues the installer; false for a null pointer or a full request ring. Message thread only.
    bool Push(Installer* inInstaller);
    // Message thread only.
    bool HasFinished() const;
    Installer* PopFinished();

    // The worker loop.
    void Run();

private:
    InstallThread();

    // Sleeps for inPeriod, or less when the stop is asked meanwhile.
    void SleepUnlessStopped(std::chrono::milliseconds inPeriod);
    void RunJob(Installer& ioInstaller);
    void RunUninstall(Installer& ioInstaller);
    void RunInstall(Installer& ioInstaller);
    void RunSingleInstall(Installer& ioInstaller);
    void RunComponentInstall(Installer& ioInstaller);

    std::atomic<bool> mStop{false};
    InstallerRing mRequests;
    InstallerRing mFinished;
    std::thread mThread;
};

// Installs one component of the installer. With an empty filter only a component in
// "installer available" is installed (others answer true at once). Sets the component's status
// and the installer's error text; the installer's status is left to the job, which stores it last.
bool InstallComponent(const std::string& inFilter, Installer& ioInstaller, InstallerComponent& ioComponent);

// Makes sure the shared product folder exists (asking the install helper to create it) and
// pushes the installer to the install thread. Message thread only.
bool QueueInstall(Installer& ioInstaller);

} // namespace UpdateManager
} // namespace Velmora
