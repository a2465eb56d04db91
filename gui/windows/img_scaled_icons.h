// The console's icon artwork (compiled-in SVG drawings by icon number), the display scale
// that pixel lengths follow, and LoadIconScaled, which renders an icon at the wanted size.
//
// The image scale: the display's logical DPI / 96 while image scaling is on, else 1.0. A
// length L becomes L x scale rounded half up (ScaleLength). Under Qt the widget coordinates
// are already device independent, so the scale is 1.0 unless the screen reports a logical
// DPI above 96 or the program (or a test) sets one.
#pragma once

#include <QIcon>
#include <QImage>
#include <vector>

// The process's image scale.
double GetGlobalImageScale();
// Overrides the scale (0 goes back to the screen's); tests use it for 1.5 and the like.
void SetGlobalImageScale(double scale);
// Whether image scaling is on (on by default); off makes the scale 1.0.
void SetImageScalingEnabled(bool enabled);

// length x scale rounded half up.
int ScaleLength(int length, double scale);

// Whether the icon number has artwork (every icon is one scalable drawing).
bool HasIconArtwork(int iconId);

// The ratios of device pixels to logical pixels that icons carry sharp copies for.
inline constexpr double kIconPixelRatios[] = {1.0, 1.5, 2.0};

// The icon at size x size logical pixels (not scaled again), for buttons, menus and rows,
// with a copy drawn for each of kIconPixelRatios; null when the number has no artwork.
QIcon ScaledIcon(int iconId, int size);

// The icon iconId at width x height (times the image scale, rounded half up, when scaled is
// set), the drawing rendered at exactly that size. A null image when the icon number has no
// artwork.
QImage LoadIconScaled(int width, int height, int iconId, bool scaled);

// An icon without a number (the message boxes' information, question, warning and critical
// marks: "msg_information" ...) at size x size logical pixels with a copy for each of
// kIconPixelRatios; null when there is no such drawing.
QIcon NamedIcon(const QString& name, int size);

// The same as an icon with a copy for each of kIconPixelRatios (the scale applied once, as
// above), so a picture stays sharp on a screen, or in a grab, with more device pixels.
QIcon LoadIconScaledMulti(int width, int height, int iconId, bool scaled);
