/* Serial adapter board model for the fake EXI bus: decodes the board's
 * identify (0x20011300), queue status (0x20010000) and transmit
 * (0xA0010000) commands, keeps the text it was sent, and fails the test
 * when a transmit burst sends more bytes than the room last reported. */
#ifndef FK_UART_H
#define FK_UART_H

#include "fk_exi.h"

MV_EXTERN_C_BEGIN

/* Plugs the board into (chan, dev). getId is what EXIGetID reads there;
 * identity is the board's answer to its identify command (0xFFFFFFFF: no
 * board answering). */
void fk_uart_plug(s32 chan, u32 dev, u32 getId, u32 identity);
/* Scripts the queue status answers (bytes waiting, 0-16): the i-th status
 * command answers used[i]; after the script the last value repeats. With
 * no script the queue drains between two status commands (answer 0). */
void fk_uart_status_script(const u8* used, int n);
/* Text received by transmit bursts since the reset. */
int         fk_uart_text(const u8** bytes);
int         fk_uart_status_count(void);
int         fk_uart_identify_count(void);
/* Room reported before each transmit burst and its byte count, in order. */
int         fk_uart_burst_count(void);
int         fk_uart_burst_bytes(int i);

MV_EXTERN_C_END

#endif
