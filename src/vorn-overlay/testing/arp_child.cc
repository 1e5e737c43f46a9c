// The ARP helper child alone, so the helper's tests start the real child without the daemon.
#include "vorn-overlay/dataplane/arphelper.hpp"

int main() { return vorn::overlay::arphelper::child_main(); }
