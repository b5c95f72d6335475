// chanbridge's message handling: what the RDP channel delivers (ProcessData) and what comes back
// from kivdesk as the answer. Input: channel bytes, a 0xff byte, the answer datagram.
#include "IPCManager.h"
#include "RDP2TCPManager.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {
class ScriptedLink : public IpcLink
{
public:
    explicit ScriptedLink(std::vector<char> answer) : m_answer(std::move(answer)) {}
    long Send(const char*, size_t len) override { return static_cast<long>(len); }
    RecvResult Receive(char* buf, size_t cap, size_t* got, int) override
    {
        const size_t n = m_answer.size() < cap ? m_answer.size() : cap;
        if (n)
            std::memcpy(buf, m_answer.data(), n);
        *got = n;
        return RecvResult::Ok;
    }
    bool IsOpen() const override { return true; }

private:
    std::vector<char> m_answer;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* cut = static_cast<const uint8_t*>(std::memchr(data, 0xff, size));
    const size_t channelLen = cut ? static_cast<size_t>(cut - data) : size;
    std::vector<char> answer;
    if (cut)
        answer.assign(reinterpret_cast<const char*>(cut + 1), reinterpret_cast<const char*>(data + size));

    RDP2TCPManager channel;
    IPCManager ipc;
    ipc.SetLink(std::make_unique<ScriptedLink>(std::move(answer)));
    ipc.SetChannel(&channel);
    channel.SetIPC(&ipc);
    size_t written = 0;
    channel.SetWriter([&written](const void* bytes, size_t len) {
        // Every message to the remote side is one NUL-terminated JSON text.
        if (len == 0 || static_cast<const char*>(bytes)[len - 1] != '\0')
            __builtin_trap();
        written += len;
        return true;
    });
    // An exact-size copy, so reading past the chunk shows up.
    std::vector<char> chunk(data, data + channelLen);
    channel.ProcessData(chunk.empty() ? nullptr : chunk.data(), static_cast<unsigned>(chunk.size()), 0, 0);
    return 0;
}
