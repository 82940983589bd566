// A step file as the check must refuse it (the marked lines) and accept it
// (the others). Not compiled.
void Step(uint16_t type, uint16_t imageType, const Loader& id, uint8_t kind) {
    if (run_.DeviceType == 159) Open();                  // BAD 1
    if (type >= 166 && type <= 168) Poll();              // BAD 2
    if (166 <= type) Poll();                             // BAD 3
    if (LoaderKind() != 30199) Enter();                  // BAD 4
    if (id.Model == 156) Fix();                          // BAD 5
    if (reported == 44 && imageType == 110) Pair();      // BAD 6
    switch (run_.DeviceType) { case 2: break; }          // BAD 7
    if (s_.firmware.Cat.Presence.Has(100)) Next();       // BAD 8
    if (IsMultiUnitType(type)) Poll();
    if (type == kNoDeviceType) return;
    if (kind == kKindSized && q == 127) Skip();
    switch (RestartEntryPrompt(LoaderKind())) { default: break; }
    // type == 199 is the RS-485 controller
    const uint8_t layout = Image()[63];
}
