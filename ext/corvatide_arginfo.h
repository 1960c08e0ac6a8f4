/* This is a generated file, edit the .stub.php file instead.
 * Stub hash: a96d474fcc5194b470c02a4e57fa28d15cc9176c */


