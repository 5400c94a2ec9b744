// An application form's use of the installed components: built against the install with
// pkg-config (dral-components), never run.
#include <components/HyperLink.h>
#include <components/Led.h>

int main(int argc, char**) {
  if (argc > 1) {
    dral::TLED led;
    dral::THyperLink link;
    led.SetState(true);
  }
  return 0;
}
