/* Local IPC codes and endpoints shared by every program of the suite, Qt and plain C alike. */
#ifndef KIV_IPC_H
#define KIV_IPC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes carried in "PacketID"; the values are part of the wire format. */
typedef enum IPC_MSG
{
    IPC_TOAST = 1,
    IPC_REG = 2,
    IPC_LOGIN = 3,
    IPC_OPENFILE = 4,
    IPC_OFFLINE = 5
} IPC_MSG;

#define KIV_IPC_HOST "127.0.0.1"
#define KIV_TCP_PORT 8090       /* kivdesk: open-file questions, single-instance lock */
#define KIV_UDP_PORT 8092       /* kivdesk: toasts, registrations, login queries, offline notices */
#define APPLAUNCH_UDP_PORT 8091 /* applaunch: toasts */
#define USBBRIDGE_UDP_PORT 9891 /* usbbridge: control command */

/* The only usbbridge control command in use: number 0, command "DFSA:1135". */
#define USBBRIDGE_STOP_COMMAND "8:ZKJG:2683"

/* The 2019 open-file probe written on TCP 8090 instead of an envelope. */
#define KIV_2019_OPENFILE_PROBE "8211987140"

#ifdef __cplusplus
}
#endif

#endif
