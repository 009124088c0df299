/* Debug text output through the EXI serial adapter board or the
 * development console's serial port (EXIUart). */
#ifndef MARVESK_EXI_EXIUART_H
#define MARVESK_EXI_EXIUART_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* Result codes of the text functions. */
#define UART_READY            0
#define UART_NOT_INITIALIZED  2
#define UART_EXI_FAILED       3
#define UART_NOT_SUPPORTED    4

void __OSEnableQuelpet(s32 chan, u32 dev);
u32  InitializeUART(u32 baudRate);
u32  ReadUARTN(void* buf, u32 len);
u32  WriteUARTN(void* buf, u32 len);

MV_EXTERN_C_END

#endif
