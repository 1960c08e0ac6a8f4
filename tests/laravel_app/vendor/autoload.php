<?php

// What Composer generates here, reduced to this machine: the framework comes
// from the distribution's packages (their own autoloaders under
// /usr/share/php), the application's classes from app/. The class and method
// names are Composer's, as a deployed application has them.

class ComposerAutoloaderInitShopApp
{
    private static $loader;

    public static function getLoader()
    {
        if (null !== self::$loader) {
            return self::$loader;
        }
        require_once 'Illuminate/autoload.php';
        $base = dirname(__DIR__) . '/app/';
        self::$loader = function ($class) use ($base) {
            if (strncmp($class, 'App\\', 4) === 0) {
                $file = $base . str_replace('\\', '/', substr($class, 4)) . '.php';
                if (is_file($file)) {
                    require $file;
                }
            }
        };
        spl_autoload_register(self::$loader, true, true);
        return self::$loader;
    }
}

return ComposerAutoloaderInitShopApp::getLoader();
