// gobench: the Go side of bench/rpc_bench.sh, standard library only.
//
//	gobench refserver -addr A          Go's own net/rpc server, empty methods
//	gobench bench -addr A -method M -c N -d DUR
//	    N callers share one client connection, each calling M back to back
//	    for DUR; prints {"callers","calls_per_s","p99_us"} as JSON.
package main

import (
	"errors"
	"flag"
	"fmt"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"sort"
	"sync"
	"time"
)

type ErrorCodeT string

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        []byte
}

type GetHealthReq struct{ RunID uint64 }
type OptInReq struct{ OptInInfo string }
type AgtSpecInfo struct{ AgtPort string }
type AgtPobInfo struct{ Asi AgtSpecInfo }

// Handler answers every method with an empty reply: the baseline is the
// cost of Go's framework alone.
type Handler struct{}

func (h *Handler) GetTelemetryHandler(a GetHealthReq, r *RPCResp) error { return nil }
func (h *Handler) TelemetryOptInHandler(a OptInReq, r *RPCResp) error   { return nil }
func (h *Handler) UpdateAgentConfig(a AgtPobInfo, r *RPCResp) error     { return nil }

func die(err error) {
	fmt.Fprintln(os.Stderr, "gobench:", err)
	os.Exit(1)
}

func refserver(args []string) {
	fs := flag.NewFlagSet("refserver", flag.ExitOnError)
	addr := fs.String("addr", "127.0.0.1:0", "")
	fs.Parse(args)
	if err := rpc.Register(new(Handler)); err != nil {
		die(err)
	}
	rpc.HandleHTTP()
	l, err := net.Listen("tcp", *addr)
	if err != nil {
		die(err)
	}
	fmt.Println(l.Addr().String())
	os.Stdout.Sync()
	http.Serve(l, nil)
}

func argFor(method string) any {
	switch method {
	case "Handler.GetTelemetryHandler":
		return GetHealthReq{RunID: 1}
	case "Handler.TelemetryOptInHandler":
		return OptInReq{OptInInfo: "true"}
	}
	return AgtPobInfo{}
}

func bench(args []string) {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	method := fs.String("method", "Handler.UpdateAgentConfig", "")
	callers := fs.Int("c", 1, "")
	dur := fs.Duration("d", 3*time.Second, "")
	fs.Parse(args)
	c, err := rpc.DialHTTP("tcp", *addr)
	if err != nil {
		die(err)
	}
	defer c.Close()
	arg := argFor(*method)
	// A short warm-up so that thread start-up on either side is not timed.
	for i := 0; i < 100; i++ {
		var r RPCResp
		if err := c.Call(*method, arg, &r); err != nil {
			die(err)
		}
	}
	var mu sync.Mutex
	var lat []time.Duration
	var failed error
	start := time.Now()
	deadline := start.Add(*dur)
	var wg sync.WaitGroup
	for i := 0; i < *callers; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			mine := make([]time.Duration, 0, 1<<16)
			for time.Now().Before(deadline) {
				t := time.Now()
				var r RPCResp
				if err := c.Call(*method, arg, &r); err != nil {
					mu.Lock()
					failed = err
					mu.Unlock()
					return
				}
				mine = append(mine, time.Since(t))
			}
			mu.Lock()
			lat = append(lat, mine...)
			mu.Unlock()
		}()
	}
	wg.Wait()
	elapsed := time.Since(start)
	if failed != nil {
		die(failed)
	}
	if len(lat) == 0 {
		die(errors.New("no call completed"))
	}
	sort.Slice(lat, func(i, j int) bool { return lat[i] < lat[j] })
	p99 := lat[len(lat)*99/100]
	fmt.Printf("{\"callers\":%d,\"calls_per_s\":%.0f,\"p99_us\":%d}\n", *callers,
		float64(len(lat))/elapsed.Seconds(), p99.Microseconds())
}

func main() {
	if len(os.Args) < 2 {
		die(errors.New("mode?"))
	}
	switch os.Args[1] {
	case "refserver":
		refserver(os.Args[2:])
	case "bench":
		bench(os.Args[2:])
	default:
		die(errors.New("unknown mode " + os.Args[1]))
	}
}
