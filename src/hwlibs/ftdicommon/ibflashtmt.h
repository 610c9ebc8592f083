// The flash parameter block of the FTDI readouts: IBFlash with its SPI transfer over a
// Brennor-family command manager T (the serial flash on chip select 3), and a bounded wait
// for the flash to finish an erase or a program.
//
// T offers the forms of BrennorCmdMgr: send with four data bytes, send with a data block,
// receiveRaw and logError. Same threading as IBFlash: one thread at a time, inside the
// device's lock.
#pragma once

#include "brennorcmdmgr.h"
#include "ibflash.h"

#include <chrono>
#include <cstdint>
#include <thread>

// waitWhileBusy: the flash still reported busy when the time was up.
constexpr int IBFLASH_ERR_BUSY = -5;

template <class T>
class IBFlashTmt : public IBFlash<T> {
public:
    static constexpr uint8_t kSpiSetWord = 0x02;
    static constexpr uint8_t kFlashSelect = 0x03;

    // replyTimeoutSeconds: inactivity limit of the reply of each transfer (1 s for the
    // Medipix2 boards, 2 s for the Medipix3 ones).
    explicit IBFlashTmt(T* commandManager, double replyTimeoutSeconds = 1.0)
        : IBFlash<T>(commandManager), mReplyTimeout(replyTimeoutSeconds)
    {
    }

    // One full-duplex transfer (spiTransfer): the first failing step's code, else the result
    // of the last command; the select is released in every case. The count received goes to
    // outLength when given; without it a short reply is a failure.
    int flashReadWrite(const unsigned char* send, unsigned char* receive, uint32_t length,
                       uint32_t* outLength) override
    {
        size_t received = 0;
        const int result = spiTransfer(this->cmdMgr, kSpiSetWord, kFlashSelect, send, receive, length,
                                       outLength ? &received : nullptr, mReplyTimeout);
        if (outLength)
            *outLength = uint32_t(received);
        return result;
    }

    // Reads the status register (2-byte transfers of 0x05) while its bit 0 (busy) is set,
    // pausing pauseMs after each read. 0 once idle; a failing or short transfer's code; or
    // IBFLASH_ERR_BUSY (with a message) when still busy after timeoutSeconds.
    int waitWhileBusy(unsigned pauseMs, double timeoutSeconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                     std::chrono::duration<double>(timeoutSeconds));
        while (true) {
            const unsigned char out[2] = {0x05, 0x00};
            unsigned char in[2] = {0, 0};
            const int result = flashReadWrite(out, in, 2, nullptr);
            if (result != 0)
                return result;
            if (!(in[1] & 0x01))
                return 0;
            if (std::chrono::steady_clock::now() >= deadline)
                return this->cmdMgr->logError(IBFLASH_ERR_BUSY, 1, "Flash still busy after %.1f s", timeoutSeconds);
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }

private:
    double mReplyTimeout;
};
