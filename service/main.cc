// The kelvard service program.
#include "service/usb_phys_svc.h"

int main(int argc, char** argv) { return KelvardMain(argc, argv); }
