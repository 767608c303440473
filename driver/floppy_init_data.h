// Hands the guest the job's init data on the floppy image, once the VM is
// online: either the whole "init_data.xml" or, with enable_vemo_dataformat,
// six NAME=value lines. Errors of the channel are ignored (the guest simply
// finds nothing). Main thread only.
#pragma once

#include <string>

struct APP_INIT_DATA;
class VBOX_BASE;

// The text that goes onto the floppy for this job (see above).
std::string floppy_init_text(const APP_INIT_DATA& aid, const VBOX_BASE& vm);

// Does nothing unless enable_floppyio; otherwise put_floppy_data of
// floppy_init_text.
void write_floppy_init_data(const APP_INIT_DATA& aid, VBOX_BASE& vm);
