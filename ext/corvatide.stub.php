<?php

/**
 * Functions the extension gives scripts. corvatide_arginfo.h is generated
 * from this file (target corvatide_arginfo) and committed. Untyped
 * parameters carry their types in the docblock (@param mixed, @return mixed)
 * so that the generator emits plain, untyped argument information.
 *
 * @generate-function-entries
 */
