// The particle viewer's sounds: one sound per particle type, played one after another. A
// sound asked for while another plays waits in the queue and starts when the playing one
// reports its end, so no event loop is ever spun inside a slot. GUI thread only.
//
// SoundOutput is the seam between the queue and what makes the noise: the default plays
// WAV files through Qt's sound effects; tests put a recorder in its place.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QSoundEffect;
class QTimer;

namespace PluginClickmeter {

class SoundOutput
{
public:
    virtual ~SoundOutput() = default;
    // Starts sound index (0 to count - 1) at volume (0 to 1) and calls done exactly once when
    // it has ended, also when it cannot be played (then possibly before returning).
    virtual void play(int index, double volume, std::function<void()> done) = 0;
};

// Sounds from files through QSoundEffect. A file that cannot be loaded plays nothing and ends
// at once; a sound that never reports its end (no audio device takes it) is ended after
// kLongestSoundMs.
class EffectSoundOutput : public QObject, public SoundOutput
{
    Q_OBJECT
public:
    static constexpr int kLongestSoundMs = 3000;

    explicit EffectSoundOutput(const QStringList& files, QObject* parent = nullptr);
    ~EffectSoundOutput() override;

    void play(int index, double volume, std::function<void()> done) override;

private:
    void finish();

    std::vector<QSoundEffect*> mEffects;
    QSoundEffect* mPlaying = nullptr;
    QTimer* mWatchdog = nullptr;
    std::function<void()> mDone;
};

class SoundQueue
{
public:
    explicit SoundQueue(std::unique_ptr<SoundOutput> output, int soundCount)
        : mOutput(std::move(output)), mCount(soundCount)
    {
    }

    // Sounds waiting beyond this are dropped: frames come faster than sounds can play.
    static constexpr size_t kMaxWaiting = 30;

    // Queues the sound; an index outside 0 to count - 1 is ignored, and so is a sound that
    // finds kMaxWaiting sounds waiting.
    void enqueue(int index, double volume);
    bool idle() const { return !mBusy && mWaiting.empty(); }
    size_t waiting() const { return mWaiting.size(); }

private:
    void playNext();

    std::unique_ptr<SoundOutput> mOutput;
    int mCount;
    std::deque<std::pair<int, double>> mWaiting;
    bool mBusy = false;
    // Set while playNext runs, so that an output that ends at once does not recurse.
    bool mStarting = false;
};

} // namespace PluginClickmeter
