// kivdesk side of chanbridge: sends the name query to UDP 127.0.0.1:8092 and waits for the answer.
#pragma once

#include "IpcLink.h"
#include "kiv_ipc.h"

#include <cJSON.h>
#include <cstddef>
#include <memory>

class RDP2TCPManager;

class IPCManager
{
public:
    static constexpr size_t RecvBufferSize = 8192; // largest answer taken from kivdesk
    static constexpr int WaitLimitMs = 3000;

    IPCManager();
    ~IPCManager();

    IPCManager(const IPCManager&) = delete;
    IPCManager& operator=(const IPCManager&) = delete;

    // Opens the UDP socket, unless a link was given with SetLink.
    void Start();
    void Destroy();

    // Envelope {"PacketID": id, "Data": data} + NUL as one datagram; returns the bytes sent or -1.
    long SendMsg(IPC_MSG id, cJSON* data);
    long SendMsg(const char* data, size_t len);
    // Waits for one answer (full wait limit each time) and handles it.
    void RecvBlock();
    void HandleMessage(cJSON* message);

    void SetChannel(RDP2TCPManager* channel) { m_channel = channel; }
    void SetLink(std::unique_ptr<IpcLink> link) { m_link = std::move(link); }

private:
    RDP2TCPManager* m_channel = nullptr;
    std::unique_ptr<IpcLink> m_link;
    char m_buffer[RecvBufferSize + 1]; // one more for the terminator of a full-size datagram
};
