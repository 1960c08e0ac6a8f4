<?php
// The benchmarks' hello world. It never names $_SERVER, so the engine
// builds it only when something else asks for it.
echo isset($GLOBALS['_SERVER']) ? "hello, with \$_SERVER\n" : "hello\n";
