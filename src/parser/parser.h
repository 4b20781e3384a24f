// The schema parser: a table of 22 state handlers driven over the token
// reader, recording every completed item in the dictionary.
#ifndef TRELLIS_PARSER_PARSER_H_
#define TRELLIS_PARSER_PARSER_H_

#include <cstdint>

#include "parser/globals.h"
#include "toolkit/ostack.h"

// The parser's states, each named after the handler that st_func holds for
// it. The numbers are the ones the trace lines print ("State: %d").
enum ParserState : std::int16_t {
  kWaitSchema = 0,       // "#SCHEMA"
  kWaitSchemaName,       // the schema name
  kWaitDefinition,       // "#DEFINITION", or "#END" of an empty schema
  kWaitDefFieldName,     // a field definition's name
  kWaitDefFieldType,     // its type letter
  kWaitDefFieldWidth,    // its width
  kWaitDefFieldDecimal,  // its decimals (optional except for N and F)
  kWaitDefFieldComment,  // the token after a definition: records it
  kWaitEndDefinition,    // "DEFINITION" after "#END"
  kWaitDatafile,         // "#DATAFILE", or "#END" of the schema
  kWaitDfName,           // the datafile name
  kWaitDfFields,         // "#FIELDS"
  kWaitDfField,          // the name of a defined field
  kEndFields,            // another field, "#INDEXES" or "#END"
  kWaitDfIndexName,      // a tag name
  kWaitDfIndexUnique,    // its unique flag
  kWaitDfIndexKey,       // its key expression
  kEndIndexes,           // another tag or "#END"
  kWaitEndDatafile,      // "DATAFILE" after "#END"
  kWaitEndSchema,        // "SCHEMA" after "#END"
  kWaitOk,               // the schema is complete: every token ignored
  kSkipComments,         // inside a comment
  kStateCount            // the number of states, not a state
};

struct PARSER_CONTROL_BLOCK {
  char* token;                  // current token, owned by the reader
  ParserState state;            // current state; pushed on the stack as is
  OStack* stack;                // saved states: 2-byte elements, room for 128
  std::int32_t line;            // reader's line after the current token
  std::int32_t cmt_start_line;  // line of the running comment
  std::int32_t fline;           // line of the field-name token
  char fname[11];
  char ftype;
  std::int16_t fwidth;
  std::int16_t fdecimal;
  std::int16_t fcnt;
  std::int32_t dbline;
  char dbname[9];
  std::int16_t dbcnt;
  std::int32_t indexline;
  char indexname[13];
  std::int16_t indexunique;
  char indexkey[81];
  std::int16_t indexcnt;
  std::int32_t tline;  // line on which the current token began
  // 1 when a handler gave the current token to the next state's handler
  // (reread_in_state) and left the handing over to the pass loop, which
  // then hands it over again without reading.
  std::int16_t reread;
};

// A state handler: 1 to go on with the next token, 0 to end the pass failed.
typedef std::int16_t (*FUNC_TYPE)(PARSER_CONTROL_BLOCK*);

// The handler of each state, indexed by ParserState.
extern FUNC_TYPE st_func[kStateCount];

// The handler of each state for a pass without trace lines of level 3: for
// the states most tokens meet, the handler's steps without its trace line
// of that level (never due there, so the same handling); for the others
// the handler itself. Indexed by ParserState.
extern const FUNC_TYPE st_quiet[kStateCount];

std::int16_t parse_schema(GLOBALS* g);
std::int16_t init_pcb(PARSER_CONTROL_BLOCK* pcb);
std::int16_t open_schema(GLOBALS* g);
std::int16_t comment_symbol(PARSER_CONTROL_BLOCK* pcb);

// The schema's heading and end, and comments.
std::int16_t wait_schema(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_schema_name(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_end_schema(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_ok(PARSER_CONTROL_BLOCK* pcb);
std::int16_t skip_comments(PARSER_CONTROL_BLOCK* pcb);
// The definition section.
std::int16_t wait_definition(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_def_field_name(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_def_field_type(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_def_field_width(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_def_field_decimal(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_def_field_comment(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_end_definition(PARSER_CONTROL_BLOCK* pcb);
// The datafile sections.
std::int16_t wait_datafile(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_df_name(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_df_fields(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_df_field(PARSER_CONTROL_BLOCK* pcb);
std::int16_t end_fields(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_df_index_name(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_df_index_unique(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_df_index_key(PARSER_CONTROL_BLOCK* pcb);
std::int16_t end_indexes(PARSER_CONTROL_BLOCK* pcb);
std::int16_t wait_end_datafile(PARSER_CONTROL_BLOCK* pcb);

// The steps of the handlers of a field definition, of a datafile's field and
// of the token after it: each handler is its trace line of level 3, then
// these.
std::int16_t def_field_name_steps(PARSER_CONTROL_BLOCK* pcb);
std::int16_t def_field_type_steps(PARSER_CONTROL_BLOCK* pcb);
std::int16_t def_field_width_steps(PARSER_CONTROL_BLOCK* pcb);
std::int16_t def_field_decimal_steps(PARSER_CONTROL_BLOCK* pcb);
std::int16_t def_field_comment_steps(PARSER_CONTROL_BLOCK* pcb);
std::int16_t df_field_steps(PARSER_CONTROL_BLOCK* pcb);
std::int16_t end_fields_steps(PARSER_CONTROL_BLOCK* pcb);

#endif  // TRELLIS_PARSER_PARSER_H_
