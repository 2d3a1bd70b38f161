#pragma once
// The process-wide objects the class library reaches by name. A program that uses the trace
// log, the declared-key INI reader or generator, the line readers or the option parser
// defines them (at namespace qlx::classlib):
//
//   namespace qlx::classlib {
//   tracelog g_log_trc;                 // every class writes its lines here
//   parameter_analyzer g_param;         // the options (base_ini_data::genini reads the path)
//   }
//   my_ini_data g_ini_data;             // the program's settings, derived from base_ini_data
//   QLX_CLASSLIB_INI_DATA(g_ini_data)   // names it to the library (the trace log's rotation
//                                       // reads RENAME_RETRY_OPTN/_CNT/_SLEEP from it)
//
// A program that uses only the string utilities and the command pipe defines none of them.
#include "common/classes/utility_classes/base_ini_data.h"
#include "common/classes/utility_classes/parameter_analyzer.h"
#include "common/classes/utility_classes/tracelog.h"

namespace qlx::classlib {

extern tracelog g_log_trc;
extern parameter_analyzer g_param;
// The program's settings object (its g_ini_data); defined by the program, most simply with
// QLX_CLASSLIB_INI_DATA.
base_ini_data& program_ini_data();

}  // namespace qlx::classlib

// Defines qlx::classlib::program_ini_data() as the given object (at global scope).
#define QLX_CLASSLIB_INI_DATA(object) \
  ::qlx::classlib::base_ini_data& ::qlx::classlib::program_ini_data() { return (object); }
