// The console's icon artwork (compiled-in PNGs by icon number and size), the display scale
// that pixel lengths follow, and LoadIconScaled, which gives an icon of a wanted size
// scaled down from the nearest larger artwork with good quality.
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

// Sizes (square, in pixels) at which an icon number has artwork, ascending; empty when the
// number has none.
std::vector<int> IconArtworkSizes(int iconId);

// Whether the icon number has a scalable drawing, and whether it has artwork of any kind.
bool HasVectorArtwork(int iconId);
bool HasIconArtwork(int iconId);

// The icon at size x size logical pixels (not scaled again), for buttons, menus and rows;
// null when the number has no artwork.
QIcon ScaledIcon(int iconId, int size);

// The icon iconId at width x height (times the image scale, rounded half up, when scaled is
// set): the scalable drawing rendered at that size when there is one, else the smallest
// artwork not smaller than the wanted size (else the largest), scaled
// smoothly. A null image when the icon number has no artwork.
QImage LoadIconScaled(int width, int height, int iconId, bool scaled);
