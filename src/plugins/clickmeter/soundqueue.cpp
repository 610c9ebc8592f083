/*
 * Plays sounds one at a time, in the order they were asked for. SoundQueue::enqueue stores an
 * index and a volume, and playNext hands the front entry to the output together with a callback.
 * EffectSoundOutput runs that callback from finish, which frees the queue and starts the next
 * sound.
 */
#include "soundqueue.h"

#include <QSoundEffect>
#include <QTimer>
#include <QUrl>

namespace PluginClickmeter {

EffectSoundOutput::EffectSoundOutput(const QStringList& files, QObject* parent) : QObject(parent)
{
    mWatchdog = new QTimer(this);
    mWatchdog->setSingleShot(true);
    connect(mWatchdog, &QTimer::timeout, this, [this] {
        if (!mPlaying)
            return;
        mPlaying->stop();
        finish();
    });
    for (const QString& file : files) {
        auto* effect = new QSoundEffect(this);
        effect->setSource(QUrl::fromLocalFile(file));
        connect(effect, &QSoundEffect::playingChanged, this, [this, effect] {
            // playingChanged also fires when a sound starts, so only the change to not playing, on
            // the current effect, ends the sound.
            if (effect == mPlaying && !effect->isPlaying())
                finish();
        });
        connect(effect, &QSoundEffect::statusChanged, this, [this, effect] {
            if (effect == mPlaying && effect->status() == QSoundEffect::Error)
                finish();
        });
        mEffects.push_back(effect);
    }
}

EffectSoundOutput::~EffectSoundOutput()
{
    mPlaying = nullptr;
    mDone = nullptr;
}

void EffectSoundOutput::play(int index, double volume, std::function<void()> done)
{
    QSoundEffect* effect = index >= 0 && size_t(index) < mEffects.size() ? mEffects[size_t(index)] : nullptr;
    if (!effect || effect->status() == QSoundEffect::Error) {
        done();
        return;
    }
    mPlaying = effect;
    mDone = std::move(done);
    effect->setVolume(float(volume));
    mWatchdog->start(kLongestSoundMs);
    effect->play();
}

void EffectSoundOutput::finish()
{
    mWatchdog->stop();
    mPlaying = nullptr;
    // Taken out before the call, because done leads through playNext back into play, which sets
    // mPlaying and mDone for the next sound; clearing them afterwards would lose that sound's end.
    std::function<void()> done = std::move(mDone);
    mDone = nullptr;
    if (done)
        done();
}

void SoundQueue::enqueue(int index, double volume)
{
    if (index < 0 || index >= mCount || mWaiting.size() >= kMaxWaiting)
        return;
    mWaiting.emplace_back(index, volume);
    if (!mBusy)
        playNext();
}

void SoundQueue::playNext()
{
    if (mStarting)
        return;
    mStarting = true;
    // An output that ends at once calls back inside play: mBusy is false again, the nested
    // playNext returns on mStarting, and this loop takes the next sound.
    while (!mBusy && !mWaiting.empty() && mOutput) {
        const auto [index, volume] = mWaiting.front();
        mWaiting.pop_front();
        mBusy = true;
        mOutput->play(index, volume, [this] {
            mBusy = false;
            playNext();
        });
    }
    mStarting = false;
}

} // namespace PluginClickmeter
