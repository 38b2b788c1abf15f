// A VA-API display on an X11 display, for the Media SDK session of a hardware
// implementation.
#pragma once

#include <mfx/mfxvideo.h>
#include <va/va.h>

#include <X11/Xlib.h>

class CLibVA {
 public:
  virtual ~CLibVA() {}
  VADisplay vaDisplayHandle = nullptr;
};

class X11LibVA : public CLibVA {
 public:
  // Opens $DISPLAY (":0.0" when unset), its VA display, and initialises it.
  // ok() tells whether every step succeeded.
  X11LibVA();
  ~X11LibVA() override;
  bool ok() const { return ok_; }

  Display* x11Display = nullptr;

 private:
  bool ok_ = false;
};

// A new X11LibVA, or null when it could not be opened.
CLibVA* CreateLibVA();

mfxStatus va_to_mfx_status(int vaStatus);
