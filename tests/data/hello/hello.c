// The demo program for the simulated chip's Run: on an 11.0592 MHz crystal its UART runs at
// 9600 baud (timer 1, mode 2, reload FD); it greets once and echoes every character it receives.
#include <8051.h>

// Waits for the character before to be out, not for this one: the echo of one character
// overlaps the arrival of the next, so a burst at the full line rate loses nothing.
static void Put(char ch) {
  while (!TI) {
  }
  TI = 0;
  SBUF = ch;
}

static void Print(const char* text) {
  while (*text) Put(*text++);
}

void main(void) {
  SCON = 0x50;  // mode 1: 8 data bits, receiver on
  TMOD = 0x20;  // timer 1 in mode 2, auto-reload
  TH1 = 0xFD;   // 11.0592 MHz / 12 / 32 / 3 = 9600 baud
  TL1 = 0xFD;
  TR1 = 1;
  TI = 1;  // nothing being sent
  Print("Hello from Tarvisp\r\n");
  for (;;) {
    while (!RI) {
    }
    RI = 0;
    Put(SBUF);
  }
}
