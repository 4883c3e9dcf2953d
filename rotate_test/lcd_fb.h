// Direct access to the panel's framebuffer /dev/fb0: geometry log, clearing of both
// display pages and the pan back to the first page, beside SDL.
#pragma once

#include <linux/fb.h>

// Two whole pages of the 480 x 640 panel at 32 bits per pixel.
constexpr int kFbMapLength = 2 * 480 * 640 * 4;

extern int s_fd;                  // descriptor of /dev/fb0, -1 when closed
extern fb_var_screeninfo s_vinfo; // geometry as the device last reported it
extern unsigned char *s_fb_mem;   // shared mapping of the framebuffer memory
extern int s_fb_len;              // length of that mapping in bytes

// Opens the device, logs its geometry, maps and clears both pages. 0 or -1.
int lcd_fb_init();
// Pans the display to y offset 0. 0 or -1.
int lcd_fb_pan();
// Unmaps and closes an open module.
void lcd_fb_release();
