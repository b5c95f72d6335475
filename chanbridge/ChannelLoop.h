// The read loop of chanbridge over the channel descriptor.
#pragma once

class RDP2TCPManager;

enum class ChannelRead
{
    Data,
    End,
    Error
};

// Largest chunk taken from the channel in one read.
constexpr unsigned ChannelReadSize = 1024;

// One read from fd handed to ProcessData, zero-terminated right after the bytes read.
ChannelRead ReadChannel(RDP2TCPManager& channel, int fd);
// Reads until the channel ends; returns the exit status (0 at end of input).
int RunChannel(RDP2TCPManager& channel, int fd);
